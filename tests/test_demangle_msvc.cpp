// The demangler behind --json's "demangled" on Microsoft C++ names: what it
// prints against llvm-undname-14 (the same demangler, so the text must be
// the same), the bound it prints under, and names that would take the
// parser deep or print far more than they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/Demangle.h"
#include "support/test_files.h"

using ostrin::DemangledName;
using ostrin::DemangleMicrosoft;
using ostrin::Demangler;
using ostrin::kMaxDemangledLength;
using ostrin::kMaxMangledLength;
using ostrin::kMaxMicrosoftTemplates;

namespace {

constexpr const char* kUndname = "/usr/bin/llvm-undname-14";

// What llvm-undname-14 makes of each name: for each, the name, then its
// text (none when it cannot demangle it), then an empty line.
std::vector<std::string> Reference(const std::vector<std::string>& names) {
  ostrintest::TempDir dir;
  std::string input;
  for (const std::string& n : names) input += n + "\n";
  const std::string file = dir.Write("names.txt", input);
  const std::string out = ostrintest::RunCommand(std::string(kUndname) + " < '" + file + "' 2>/dev/null").out;
  std::vector<std::string> texts;
  size_t at = 0;
  for (const std::string& n : names) {
    // The name's line, then the text's line unless the empty line follows.
    if (out.compare(at, n.size() + 1, n + "\n") != 0) return {};
    at += n.size() + 1;
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) return {};
    texts.push_back(out.substr(at, end - at));
    at = end + 1;
    if (!texts.back().empty()) {
      if (out.compare(at, 1, "\n") != 0) return {};
      ++at;
    }
  }
  return texts;
}

void ExpectAsTheReferenceDemanglesThem(const std::vector<std::string>& names) {
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kUndname << " is missing or failed";
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleMicrosoft(names[i], kMaxDemangledLength);
    EXPECT_EQ(d.text, reference[i]) << names[i];
    EXPECT_LE(d.text.size(), d.bound) << names[i];
  }
}

}  // namespace

TEST(DemangleMicrosoft, NamesOfEveryKindAsLlvmUndnameDemanglesThem) {
  // What MSVC writes for functions, members, operators, templates,
  // variables, the compiler's own tables and thunks, for x86 and x64, and
  // names that are none.
  ExpectAsTheReferenceDemanglesThem({
      "?x@@3HA",
      "?f@@YAXXZ",
      "?f@@YGHH@Z",
      "?f@@YAXPAHPBDAAN@Z",
      "?f@@YAXPEAHPEBDAEAN@Z",
      "??0exception@@QAE@ABQBD@Z",
      "??0exception@@QEAA@AEBQEBD@Z",
      "??1exception@@UAE@XZ",
      "??4exception@@QAEAAV0@ABV0@@Z",
      "??_7exception@@6B@",
      "??_Gexception@@UAEPAXI@Z",
      "??_Eexception@@UEAAPEAXI@Z",
      "??2@YAPAXI@Z",
      "??3@YAXPAX@Z",
      "??_U@YAPEAX_K@Z",
      "??Bfoo@@QBEHXZ",
      "??$?BH@foo@@QBEHXZ",
      "??Hfoo@@QAE?AV0@ABV0@@Z",
      "??__K_km@@YAIPEBD@Z",
      "?what@exception@@UBEPBDXZ",
      "?_Xlen@std@@YAXXZ",
      "??0?$basic_ostream@DU?$char_traits@D@std@@@std@@QAE@PAV?$basic_streambuf@DU?$char_traits@D@std@@@1@_N@Z",
      "?sputn@?$basic_streambuf@_WU?$char_traits@_W@std@@@std@@QEAA_JPEB_W_J@Z",
      "??$f@$0A@@@YAXXZ",
      "??$f@$0?0@@YAXXZ",
      "??$f@$1?x@@3HA@@YAXXZ",
      "?f@@YAXP6AHH@Z@Z",
      "?f@@YAXP8S@@AEHH@Z@Z",
      "?f@@YAXPQS@@H@Z",
      "?f@@YAXQAY01H@Z",
      "?f@@YAX$$QAH@Z",
      "?f@@YAXZZ",
      "?f@S@@QEGAAXXZ",
      "??_R0?AVexception@@@8",
      "??_R1A@?0A@EA@exception@@8",
      "??_R2exception@@8",
      "??_R3exception@@8",
      "??_R4exception@@6B@",
      "??_C@_05CJBACGMB@hello?$AA@",
      "??_C@_1O@KKFNLOPK@?$AAh?$AAe?$AAl?$AAl?$AAo?$AA?$AA@",
      "?f@S@@W7AEXXZ",
      "?f@S@@$4PPPPPPPM@A@AEXXZ",
      "??_9S@@$BA@AA",
      "?$S1@?1??f@@YAXXZ@4IA",
      "??__Ex@@YAXXZ",
      "??__Fx@@YAXXZ",
      "?x@?1??f@@YAXXZ@4HA",
      "?x@@3P8S@@AEHXZQ1@",
      "?f@@YA?AUS@@XZ",
      "?f@@YAXW4E@@@Z",
      "?f@@YAXT?$U@H@@@Z",
      "?f@@YAX_W_S_U_Q@Z",
      "?f@@YAX$$T@Z",
      "?f@@YAXAEAV?$vector@V?$vector@HV?$allocator@H@std@@@std@@V?$allocator@V?$vector@HV?$allocator@H@std@@@std@@@2@"
      "@std@@0@Z",
      "?",
      "?x",
      "?x@@",
      "?f@@YAX",
      "??$",
  });
}

TEST(DemangleMicrosoft, NestingAtTheLengthLimitEndsWithinTheStack) {
  // Each shape nests one level for every repetition of its middle part,
  // and the parse recurses for each. At the length limit they end: printed
  // as the reference prints them, or left as they are when their bound is
  // too large, they nest deeper than the print may go, or they hold more
  // template names than kMaxMicrosoftTemplates; one character more and they
  // are no names to demangle.
  struct Shape {
    const char* what;
    std::string head, repeated, core, closing, tail;
    bool tooManyTemplates;
  };
  const Shape shapes[] = {
      {"pointers", "?x@@3", "PEA", "H", "", "EA", false},
      {"const pointers", "?x@@3", "PEB", "H", "", "EA", false},
      {"references to pointers", "?x@@3", "AEAPEA", "H", "", "EA", false},
      {"functions returning function pointers", "?f@@YA", "P6A", "X", "XZ", "XZ", false},
      {"arrays", "?x@@3", "PAY00", "H", "", "A", false},
      {"templates", "?f@@YAXV", "?$A@V", "B@@", "@@", "@Z", true},
      {"template names in the qualified name", "?f@", "?$A@H@", "", "", "@YAXXZ", true},
  };
  const auto nested = [](const Shape& s, size_t levels) {
    std::string name = s.head;
    for (size_t i = 0; i < levels; ++i) name += s.repeated;
    name += s.core;
    for (size_t i = 0; i < levels; ++i) name += s.closing;
    return name + s.tail;
  };
  std::vector<std::string> names;
  for (const Shape& s : shapes) {
    const size_t fixed = s.head.size() + s.core.size() + s.tail.size();
    const size_t levels = (kMaxMangledLength - fixed) / (s.repeated.size() + s.closing.size());
    names.push_back(nested(s, levels));
    ASSERT_LE(names.back().size(), kMaxMangledLength) << s.what;
    ASSERT_GT(nested(s, levels + 1).size(), kMaxMangledLength) << s.what;
    EXPECT_EQ(DemangleMicrosoft(nested(s, levels + 1), kMaxDemangledLength).text, "") << s.what;
  }
  // Within the limits: as many levels as a name of 400 characters holds.
  for (const Shape& s : shapes)
    if (!s.tooManyTemplates) names.push_back(nested(s, 400 / (s.repeated.size() + s.closing.size())));
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kUndname << " is missing or failed";
  size_t printed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleMicrosoft(names[i], kMaxDemangledLength);
    EXPECT_NE(reference[i], "") << names[i].size() << ": the reference demangles it";
    if (i < std::size(shapes) && shapes[i].tooManyTemplates) {
      EXPECT_EQ(d.text, "") << shapes[i].what;
      continue;
    }
    if (i >= std::size(shapes)) {
      EXPECT_NE(d.text, "") << names[i];
    }
    if (!d.text.empty()) {
      ++printed;
      EXPECT_EQ(d.text, reference[i]) << names[i];
      EXPECT_LE(d.text.size(), d.bound) << names[i];
    }
  }
  EXPECT_GT(printed, 0u);
  // Up to kMaxMicrosoftTemplates template names the nested templates print.
  std::string within = "?f@@YAXV";
  for (size_t i = 0; i < kMaxMicrosoftTemplates; ++i) within += "?$A@V";
  within += "B@@";
  for (size_t i = 0; i < kMaxMicrosoftTemplates; ++i) within += "@@";
  within += "@Z";
  ASSERT_LE(within.size(), kMaxMangledLength);
  const std::vector<std::string> withinReference = Reference({within});
  ASSERT_EQ(withinReference.size(), 1u);
  EXPECT_NE(withinReference[0], "");
  EXPECT_EQ(DemangleMicrosoft(within, kMaxDemangledLength).text, withinReference[0]);
}

TEST(DemangleMicrosoft, ABackReferenceRepeatedIsPrintedOnlyWhileItsBoundIsSmall) {
  // A long parameter type, then its back-reference again and again: each
  // "0" prints the whole type once more. The name is demangled while its
  // bound stays within kMaxDemangledLength, and left as it is after that.
  std::string type = "PEAV";
  for (int i = 0; i < 40; ++i) type += "?$A@V";
  type += "B@@";
  for (int i = 0; i < 40; ++i) type += "@@";
  std::vector<std::string> names;
  for (size_t repeats : {1u, 10u, 100u, 400u, 1200u}) {
    std::string name = "?f@@YAX" + type + std::string(repeats, '0') + "@Z";
    if (name.size() > kMaxMangledLength) break;
    names.push_back(name);
  }
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kUndname << " is missing or failed";
  bool stopped = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleMicrosoft(names[i], kMaxDemangledLength);
    ASSERT_NE(reference[i], "") << names[i].size();
    EXPECT_GE(d.bound, reference[i].size()) << names[i].size();
    if (d.bound <= kMaxDemangledLength) {
      EXPECT_FALSE(stopped);
      EXPECT_EQ(d.text, reference[i]);
    } else {
      stopped = true;
      EXPECT_EQ(d.text, "");
    }
  }
  EXPECT_TRUE(stopped);
}

TEST(DemangleMicrosoft, AReportDemanglesBothFormsOnOneBudget) {
  Demangler d(0);
  EXPECT_EQ(d.Demangle("?f@@YAXH@Z"), "void __cdecl f(int)");
  EXPECT_EQ(d.Demangle("_Z1fi"), "f(int)");
  EXPECT_EQ(d.Demangle("f"), "");
  EXPECT_EQ(d.left(), Demangler::kSlack - std::string("void __cdecl f(int)").size() - std::string("f(int)").size());
}
