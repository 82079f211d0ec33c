// Which exports of a Wine DLL are winebuild's stubs, and the marker of
// Wine's own files (pe/WineStubs.h), on DLLs laid out as winebuild lays
// them out (tests/support/wine_dll.h): every form of its thunks, and the
// thunks that pass or call anything else, which must not be taken for
// stubs. stubs.wine checks the same against every DLL of Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "pe/Layout.h"
#include "pe/Reader.h"
#include "pe/WineStubs.h"
#include "support/pe_builder.h"
#include "support/wine_dll.h"

using namespace ostrin;
using petest::BuildWineDll;
using petest::Export;
using petest::Image;
using petest::WineCode;
using petest::WineDll;

namespace {

struct Found {
  std::vector<std::string> stubs;  // each stub's first name, or "#ordinal"
  pe::Damages damage;
  uint64_t spent = 0;  // of the walk's budget
};

// The stubs of the image `reader` opened.
Found Stubs(pe::Reader& reader) {
  const pe::ExportTable exports = pe::ReadExports(reader);
  EXPECT_TRUE(exports.damage.empty());
  const pe::WineStubs w = pe::ReadWineStubs(reader, exports);
  Found f{{}, w.damage, pe::WalkBudget(reader.bytes()).left() - reader.left()};
  std::vector<uint32_t> firstName(exports.entries.size(), pe::ExportTable::kNone);
  for (const auto& row : exports.rows)
    if (row.name != pe::ExportTable::kNone && firstName[row.entry] == pe::ExportTable::kNone)
      firstName[row.entry] = row.name;
  for (size_t i = 0; i < w.entries.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(w.entries[i - 1], w.entries[i]) << "entries ascend";
    }
    const uint32_t e = w.entries[i];
    EXPECT_EQ(exports.entries.at(e).forwarder, pe::ExportTable::kNone);
    f.stubs.push_back(firstName[e] != pe::ExportTable::kNone
                          ? std::string(exports.names[firstName[e]])
                          : "#" + std::to_string(exports.entries[e].ordinal(exports.Base)));
  }
  return f;
}

Found Stubs(const Image& img) {
  pe::Reader reader;
  EXPECT_EQ(reader.Open(img.bytes.data(), img.bytes.size()), 0);
  return Stubs(reader);
}

using Names = std::vector<std::string>;

// The section header `index` (0 .text, 1 .rdata) of `img`.
uint64_t Header(const Image& img, unsigned index) { return img.where("sechdr." + std::to_string(index)); }

}  // namespace

// ---- every form -----------------------------------------------------------------

TEST(WineStubs, EveryFormOfWinebuildsThunkIsAStub) {
  struct Form {
    const char* what;
    bool pe32plus;
    WineCode code;
    unsigned nops;
    uint32_t base;
  };
  const Form forms[] = {
      {"x86_64", true, WineCode::X64Stub, 0, 1},
      {"x86_64, ordinals past 127", true, WineCode::X64Stub, 0, 300},
      {"i386", false, WineCode::I386Stub, 9, 1},
      {"i386 without NOPs", false, WineCode::I386Stub, 0, 1},
      {"i386, ordinals past 127", false, WineCode::I386Stub, 9, 300},
      {"i386 of older winebuild (push $imm8 for the ordinal)", false, WineCode::I386PushStub, 9, 1},
      {"i386 of older winebuild without NOPs", false, WineCode::I386PushStub, 0, 1},
      {"i386 of older winebuild (push $imm32 for the ordinal)", false, WineCode::I386PushStub, 9, 300},
  };
  for (const Form& form : forms) {
    WineDll dll;
    dll.pe32plus = form.pe32plus;
    dll.base = form.base;
    dll.exports = {Export("Alpha", form.code), Export("Beta", WineCode::Function), Export("", form.code),
                   Export("", form.code),      Export("Delta", form.code),         Export("Epsilon", form.code)};
    dll.exports[3].passesName = "GammaNoname";  // a "-noname" export: by ordinal, passing its name
    dll.exports[4].forwarder = "ntdll.RtlDelta";
    for (auto& e : dll.exports) e.nops = form.nops;
    const Found f = Stubs(BuildWineDll(dll));
    const std::string o2 = "#" + std::to_string(form.base + 2), o3 = "#" + std::to_string(form.base + 3);
    EXPECT_EQ(f.stubs, (Names{"Alpha", o2, o3, "Epsilon"})) << form.what;
    EXPECT_TRUE(f.damage.empty()) << form.what;
  }
}

TEST(WineStubs, TheFuzzersDllsHoldStubsInEveryForm) {
  // fuzz_stubs starts from these: 62 stubs, s10 a function, s20 a
  // forwarder; the 32-bit one in both of winebuild's forms.
  for (const bool pe32plus : {true, false}) {
    const Found f = Stubs(BuildWineDll(petest::StubFuzzDll(pe32plus)));
    ASSERT_EQ(f.stubs.size(), 62u) << pe32plus;
    EXPECT_EQ(f.stubs[9], "s9");
    EXPECT_EQ(f.stubs[10], "s11");
    EXPECT_EQ(f.stubs[19], "s21");
    EXPECT_EQ(f.stubs[61], "#64");
  }
}

// ---- near misses ----------------------------------------------------------------

TEST(WineStubs, ThunksThatPassOrCallAnythingElseAreNoStubs) {
  // Alpha, Beta and the two exports by ordinal are stubs, Gamma a function;
  // each case changes the DLL so.
  struct Case {
    const char* what;
    std::function<void(WineDll&)> change;
    Names stubs;
  };
  const Names rest{"Beta", "#4", "#5"};
  const Names all{"Alpha", "Beta", "#4", "#5"};
  const auto alpha = [](WineDll& d) -> petest::WineExport& { return d.exports[0]; };
  const std::vector<Case> cases = {
      {"as built", [](WineDll&) {}, all},
      {"the DLL string names another DLL", [&](WineDll& d) { alpha(d).passesDll = "other.dll"; }, rest},
      {"the DLL string in other case", [&](WineDll& d) { alpha(d).passesDll = "WSTUBS.DLL"; }, rest},
      {"the DLL string without its extension", [&](WineDll& d) { alpha(d).passesDll = "wstubs"; }, rest},
      {"the name string names another export", [&](WineDll& d) { alpha(d).passesName = "Beta"; }, rest},
      {"the name string is the name cut short", [&](WineDll& d) { alpha(d).passesName = "Alph"; }, rest},
      {"the name string runs on past the name", [&](WineDll& d) { alpha(d).passesName = "AlphaX"; }, rest},
      {"a named export passes its ordinal", [&](WineDll& d) { alpha(d).passesOrdinal = 1; }, rest},
      {"the name operand points outside the image", [&](WineDll& d) { alpha(d).nameAt = 0x7FFF0000; }, rest},
      {"the DLL operand points outside the image", [&](WineDll& d) { alpha(d).dllAt = 0x7FFF0000; }, rest},
      {"the handler lies outside the image", [&](WineDll& d) { alpha(d).calleeAt = 0x7FFF0000; }, rest},
      // By ordinal only: its own ordinal, or a name no export has.
      {"an export by ordinal passes another ordinal",
       [](WineDll& d) { d.exports[3].passesOrdinal = 5; },
       {"Alpha", "Beta", "#5"}},
      {"an export by ordinal passes another export's name",
       [](WineDll& d) { d.exports[4].passesName = "Gamma"; },
       {"Alpha", "Beta", "#4"}},
      {"a -noname name with a space", [](WineDll& d) { d.exports[4].passesName = "No Name"; }, {"Alpha", "Beta", "#4"}},
      {"a -noname name with a control character",
       [](WineDll& d) { d.exports[4].passesName = "No\x01Name"; },
       {"Alpha", "Beta", "#4"}},
      {"an empty -noname name", [](WineDll& d) { d.exports[4].passesName = ""; }, {"Alpha", "Beta", "#4"}},
      // winebuild's one handler and one file name for all of a DLL's stubs.
      {"two stubs call different handlers", [&](WineDll& d) { alpha(d).callee = 1; }, {}},
      {"a stub passes the DLL's name from a string of its own", [&](WineDll& d) { alpha(d).ownDllString = true; }, {}},
      // Each stub has a thunk of its own.
      {"two exports share one thunk",
       [](WineDll& d) {
         d.exports[3].sharesCodeOf = 4;
         d.exports[4].passesName = "SharedNoname";
       },
       {"Alpha", "Beta"}},
      // A thunk in another form than the image's.
      {"x86_64 thunks in a PE32 image", [](WineDll& d) { d.pe32plus = false; }, {}},
      {"i386 thunks in a PE32+ image",
       [](WineDll& d) {
         for (auto& e : d.exports)
           if (e.code == WineCode::X64Stub) e.code = WineCode::I386Stub;
       },
       {}},
  };
  for (const Case& c : cases) {
    WineDll dll;
    dll.exports = {Export("Alpha", WineCode::X64Stub), Export("Beta", WineCode::X64Stub),
                   Export("Gamma", WineCode::Function), Export("", WineCode::X64Stub), Export("", WineCode::X64Stub)};
    dll.exports[4].passesName = "EpsilonNoname";
    c.change(dll);
    const Found f = Stubs(BuildWineDll(dll));
    EXPECT_EQ(f.stubs, c.stubs) << c.what;
    EXPECT_TRUE(f.damage.empty()) << c.what;
  }
}

TEST(WineStubs, ThunksAndHandlersOutsideCodeAreNoStubs) {
  // The bytes of the image changed after it is built: strings of zeros, a
  // handler in data, code that is not code, a thunk cut by the end of its
  // section, another machine.
  struct Case {
    const char* what;
    std::function<void(Image&)> change;
    Names stubs;
  };
  WineDll dll;
  dll.exports = {Export("Alpha", WineCode::X64Stub), Export("Beta", WineCode::X64Stub)};
  const uint32_t codeEnd = 0x1000 + 0x40 + 23;  // Beta's thunk is the section's last bytes
  const std::vector<Case> cases = {
      {"as built", [](Image&) {}, {"Alpha", "Beta"}},
      {"Beta's name string is zeros",
       [](Image& img) { img.putBytes(img.where("wine.name.1"), std::string(5, '\0')); },
       {"Alpha"}},
      {"the DLL string is zeros",
       [](Image& img) { img.putBytes(img.where("wine.dllname"), std::string(10, '\0')); },
       {}},
      {".text is no code section",
       [](Image& img) { img.put32(Header(img, 0) + pe::section_header::Characteristics, 0x40000040); },
       {}},
      {".text holds Beta's thunk up to its call's operand",
       [&](Image& img) { img.put32(Header(img, 0) + pe::section_header::VirtualSize, codeEnd - 0x1000 - 4); },
       {"Alpha"}},
      {".text's raw data ends before Beta's call",
       [&](Image& img) {
         const uint64_t h = Header(img, 0);
         // Beta's thunk starts at 0x40 in .text: its raw data ends 0x10 in, the rest zeros.
         img.put32(h + pe::section_header::VirtualSize, 0x1000);
         img.put32(h + pe::section_header::SizeOfRawData, 0x50);
       },
       {"Alpha"}},
      {"another machine (ARM64)",
       [](Image& img) { img.put16(img.get32(pe::kLfanew) + pe::kFileHeader + pe::file_header::Machine, 0xAA64); },
       {}},
  };
  for (const Case& c : cases) {
    Image img = BuildWineDll(dll);
    ASSERT_EQ(img.get32(Header(img, 0) + pe::section_header::VirtualSize), codeEnd - 0x1000);
    c.change(img);
    const Found f = Stubs(img);
    EXPECT_EQ(f.stubs, c.stubs) << c.what;
    EXPECT_TRUE(f.damage.empty()) << c.what;
  }
  // Alpha calls a handler that lies in .rdata, data that is no code.
  dll.exports[0].calleeAt = 0x2000;
  EXPECT_EQ(Stubs(BuildWineDll(dll)).stubs, Names{"Beta"});
}

// ---- kept inputs ----------------------------------------------------------------

TEST(KeptInputs, TheSmallWineStubLayoutsGiveTheStubsTheyWereWrittenWith) {
  // tests/regressions, as tests/support/wine_dll.h writes them.
  struct Case {
    const char* file;
    Names stubs;
    pe::WineMarker marker;
  };
  const Names every{"Alpha", "#3", "#4", "Epsilon"};
  const Case cases[] = {
      {"wine-stubs-x64.dll", every, pe::WineMarker::Builtin},
      {"wine-stubs-i386.dll", every, pe::WineMarker::None},
      {"wine-stubs-i386-push.dll", every, pe::WineMarker::None},
      // 2,000 exports at one thunk: none of them a stub.
      {"wine-stubs-shared-thunk.dll", {}, pe::WineMarker::None},
      {"wine-stubs-two-handlers.dll", {}, pe::WineMarker::None},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(OSTRIN_TESTS_DIR) + "/regressions/" + c.file;
    pe::Reader reader;
    ASSERT_EQ(reader.Open(path), 0) << path;
    EXPECT_EQ(pe::ReadWineMarker(reader), c.marker) << c.file;
    const Found f = Stubs(reader);
    EXPECT_EQ(f.stubs, c.stubs) << c.file;
    EXPECT_TRUE(f.damage.empty()) << c.file;
  }
}

// ---- the marker -----------------------------------------------------------------

TEST(WineStubs, TheMarkerIsTheTextAndItsNulAfterTheDosHeader) {
  struct Case {
    const char* what;
    uint64_t at;
    std::string text;
    pe::WineMarker marker;
  };
  using M = pe::WineMarker;
  const Case cases[] = {
      {"none", 0x40, "", M::None},
      {"Wine's own DLL", 0x40, std::string("Wine builtin DLL\0", 17), M::Builtin},
      {"a placeholder wineboot left", 0x40, std::string("Wine placeholder DLL\0", 21), M::Placeholder},
      {"the builtin text without its NUL", 0x40, "Wine builtin DLLs", M::None},
      {"the placeholder text without its NUL", 0x40, "Wine placeholder DLL!", M::None},
      {"in other case", 0x40, std::string("wine builtin dll\0", 17), M::None},
      {"a byte further on", 0x41, std::string("Wine builtin DLL\0", 17), M::None},
  };
  for (const Case& c : cases) {
    Image img = petest::PeBuilder(true).section(".text", {0xC3}, 0x60000020).build();
    ASSERT_EQ(img.get32(pe::kLfanew), 0x80u);
    img.putBytes(c.at, c.text);
    pe::Reader reader;
    ASSERT_EQ(reader.Open(img.bytes.data(), img.bytes.size()), 0) << c.what;
    EXPECT_EQ(pe::ReadWineMarker(reader), c.marker) << c.what;
  }
}

// ---- what it costs --------------------------------------------------------------

TEST(WineStubs, StubsCostWhatTheirDllStores) {
  // 100,000 stubs, each a thunk of its own: all found, the work about what
  // the DLL stores, ten times that of 10,000.
  const Image big = BuildWineDll(petest::ManyStubs(100'000));
  const Found f = Stubs(big);
  ASSERT_EQ(f.stubs.size(), 100'000u);
  EXPECT_EQ(f.stubs[49'999], "f49999");
  EXPECT_EQ(f.stubs[99'999], "#100000");
  std::printf("[ work     ] %llu bytes paid for 100,000 stubs in %zu bytes\n", static_cast<unsigned long long>(f.spent),
              big.bytes.size());
  EXPECT_TRUE(f.damage.empty());
  EXPECT_LE(f.spent, 2 * big.bytes.size());
  const Found tenth = Stubs(BuildWineDll(petest::ManyStubs(10'000)));
  ASSERT_EQ(tenth.stubs.size(), 10'000u);
  EXPECT_LE(f.spent, 11 * tenth.spent);
  const Found i386 = Stubs(BuildWineDll(petest::ManyStubs(100'000, false)));
  EXPECT_EQ(i386.stubs.size(), 100'000u);
  EXPECT_TRUE(i386.damage.empty());
}

TEST(WineStubs, StubLikeThunksThatMakeTheWalkReadMoreThanStoredEndWithinTheBudget) {
  // 100,000 exports by ordinal at one thunk that passes a -noname name of
  // 1,000 bytes: read for each, 100 MB from 1 MB. The walk runs out, says
  // so, and none is a stub: they share the thunk.
  WineDll dll;
  dll.exports.push_back(Export("", WineCode::X64Stub));
  dll.exports[0].passesName = std::string(1000, 'N');
  for (size_t i = 1; i < 100'000; ++i) {
    dll.exports.push_back(Export("", WineCode::X64Stub));
    dll.exports.back().sharesCodeOf = 0;
  }
  const Image img = BuildWineDll(dll);
  const Found f = Stubs(img);
  EXPECT_TRUE(f.stubs.empty());
  ASSERT_EQ(f.damage.size(), 1u);
  EXPECT_EQ(f.damage[0].table, pe::Table::WineStubs);
  EXPECT_EQ(f.damage[0].fault, pe::Fault::WineStubsBudget);
  EXPECT_EQ(DamageText(f.damage[0]), "Wine stub thunks are more than the file can hold (at 0x1020).");

  // 1,000 exports by ordinal, each passing a name of 2,000 bytes of its
  // own: none is a stub, a name longer than 1,024 bytes being none that
  // winebuild writes, and each is paid for as far as it is read.
  WineDll longNames;
  for (int i = 0; i < 1000; ++i) {
    longNames.exports.push_back(Export("", WineCode::X64Stub));
    longNames.exports.back().passesName = std::string(2000, 'L') + std::to_string(i);
  }
  const Found l = Stubs(BuildWineDll(longNames));
  EXPECT_TRUE(l.stubs.empty());
  EXPECT_TRUE(l.damage.empty());
  EXPECT_GE(l.spent, 1000u * 1024);

  // 100,000 stubs each passing the DLL's name from a copy of its own: the
  // second ends the walk, which has found thunks of two file names.
  WineDll copies = petest::ManyStubs(100'000);
  for (auto& e : copies.exports) e.ownDllString = true;
  const Found c = Stubs(BuildWineDll(copies));
  EXPECT_TRUE(c.stubs.empty());
  EXPECT_TRUE(c.damage.empty());
  EXPECT_LE(c.spent, 1000u);
}
