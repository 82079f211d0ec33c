// The demangler behind --json's "demangled": what it prints against LLVM's
// llvm-cxxfilt-14 (the same demangler, so the text must be the same), the
// bound it prints under, the fixed cost of a name whatever it asks for, and
// the budget of a report.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "report/Demangle.h"
#include "support/test_files.h"
#include "support/worst_cases.h"

using ostrin::DemangledName;
using ostrin::DemangleItanium;
using ostrin::Demangler;
using ostrin::kMaxDemangledLength;
using ostrin::kMaxMangledLength;

namespace {

constexpr const char* kCxxFilt = "/usr/bin/llvm-cxxfilt-14";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// What llvm-cxxfilt-14 makes of each name, one line each; a name it cannot
// demangle comes back as it is.
std::vector<std::string> Reference(const std::vector<std::string>& names) {
  ostrintest::TempDir dir;
  std::string input;
  for (const std::string& n : names) input += n + "\n";
  const std::string file = dir.Write("names.txt", input);
  return Lines(ostrintest::RunCommand(std::string(kCxxFilt) + " < '" + file + "'").out);
}

// Demangles every name and compares with the reference: the same text, or
// the name as it is where the reference leaves it, and never more text than
// the bound it was printed under.
void ExpectAsTheReferenceDemanglesThem(const std::vector<std::string>& names) {
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kCxxFilt << " is missing or failed";
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleItanium(names[i], kMaxDemangledLength);
    EXPECT_EQ(d.text.empty() ? names[i] : d.text, reference[i]) << names[i];
    EXPECT_LE(d.text.size(), d.bound) << names[i];
  }
}

}  // namespace

TEST(Demangle, NamesOfEveryKindAsLlvmCxxfiltDemanglesThem) {
  // Written by g++ and clang++ for templates, packs and their expansions,
  // fold expressions, sizeof..., lambdas, literals, decltype expressions,
  // qualifiers, special names and the std:: abbreviations.
  ExpectAsTheReferenceDemanglesThem({
      "_Z6expandIJidcEEvDpT_",
      "_Z6nestedIJicEEv4packIJDpT_EES0_IJDpS0_IJS1_PS1_EEEE",
      "_Z3twoIJilEJclEEv4packIJDpT_EES0_IJDpT0_EEPFvDpS0_IJS1_S4_EEE",
      "_Z9fold_leftIJiiiEEDTflplfp_EDpT_",
      "_Z10fold_rightIJilEEDTfRplfp_Li0EEDpT_",
      "_Z5countIJiiiEEPAplsZT_Li1E_cDpT_",
      "_Z6count2IJiiEEPAplsZfp_Li1E_cDpT_",
      "_Z3litILi3EEv1IIXT_EES0_IXngT_EES0_IXgtT_Li2EEE",
      "_Z4callIZ3usevE3$_1EDTclfp_Li1ELd4000000000000000EEET_",
      "_Z4castIiEDTsclfp_ET_",
      "_Z4condIiEDTqufp_Li1ELd4000000000000000EET_",
      "_Z5arrowIP1SEDtptfp_1xET_",
      "_Z6memberI1SEDTpldtfp_1xdtfp_1yET_",
      "_Z5newerIiEDTna_T_ilfp_fp_EES0_",  // LLVM 14 leaves it as it is
      "_ZZ3lamvENKUliT_E_clIdEEDaiS_",
      "_ZZN3BoxIiE4withIdEEDaT_ENKUliE_clEi",
      "_ZTIZ4use2vEUliE_",
      "_Z3arrIiEvRA3_T_PA4_A5_S0_",
      "_Z6memptrI1QEvMT_iMS1_KFviE",
      "_Z6taggedB2v1v",
      "_Z3vecDv4_f",
      "_Z3f16DF16_",
      "_ZNVKO1Q1fEv",
      "_ZNR1Q1gEv",
      "_ZTC1C0_1B",
      "_ZTv0_n24_N1CD0Ev",
      "_ZGVZ3usevE5guard",
      "_ZN12_GLOBAL__N_14AnonD0Ev",
      "_Zli2_wPKcm",
      "_ZStlsIcSt11char_traitsIcESaIcEERSt13basic_ostreamIT_T0_ES7_RKNSt7__cxx1112basic_stringIS4_S5_T1_EE",
      "_ZNSs4_Rep10_M_disposeERKSaIcE",
      "_Z8fwdTwicei",
      "_Z1fv.cold",
      "_ZUlvE_40000000",  // a lambda with no parameters: an empty list of nodes
      "_Z",
      "_Z1",
      "_Z3foo",
      "_ZZZ",
  });
}

TEST(Demangle, EveryNameTheCppRuntimeExportsAsLlvmCxxfiltDemanglesIt) {
  // A few thousand names of every shape the standard library has, from the
  // libstdc++ this test runs with.
  std::string library;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
      if (const size_t at = line.find('/'); at != std::string::npos && line.find("libstdc++.so") != std::string::npos)
        library = line.substr(at);
  }
  ASSERT_FALSE(library.empty()) << "no libstdc++ in /proc/self/maps";
  const ostrintest::CommandRun nm = ostrintest::RunCommand("nm -D --defined-only '" + library + "'");
  ASSERT_NE(nm.status, -1) << "nm could not be started";
  std::vector<std::string> names;
  for (const std::string& line : Lines(nm.out)) {
    // "address type name@version"
    const size_t at = line.rfind(' ');
    std::string name = line.substr(at + 1);
    name = name.substr(0, name.find('@'));
    if (name.starts_with("_Z")) names.push_back(name);
  }
  ASSERT_GT(names.size(), 1000u) << library;
  ExpectAsTheReferenceDemanglesThem(names);
}

TEST(Demangle, NestingAtTheLengthLimitEndsWithinTheStack) {
  // Each shape nests one level for every repetition of its middle part: the
  // parse recurses once per level (about 4 KiB of stack a level for the
  // expressions under AddressSanitizer), and the print once more. At the
  // length limit they end, printed as the reference prints them or left as
  // they are when nested deeper than the print may go; one character more
  // and they are no names to demangle.
  struct Shape {
    const char* what;
    std::string head, repeated, core, closing, tail;
  };
  const Shape shapes[] = {
      {"pointers", "_Z1f", "P", "i", "", ""},
      {"references", "_Z1f", "R", "i", "", ""},
      {"const pointers", "_Z1f", "PK", "i", "", ""},
      {"arrays", "_Z1f", "A1_", "i", "", ""},
      {"functions returning function pointers", "_Z1f", "FP", "i", "E", "v"},
      {"argument packs", "_Z1fI", "J", "i", "E", "Evv"},
      {"template arguments", "_Z1fI", "1gI", "i", "E", "Evv"},
      {"negations", "_Z1fIX", "ng", "Li1E", "", "EEvv"},
      {"calls", "_Z1fIX", "cl1g", "Li1E", "E", "EEvv"},
      {"member accesses", "_Z1fIX", "dt", "Li1E", "1a", "EEvv"},
      {"local names", "_Z", "Z", "1fv", "E1g", ""},
      {"nested names", "_ZN", "1a", "1b", "", "Ev"},
  };
  const auto nested = [](const Shape& s, size_t levels) {
    std::string name = s.head;
    for (size_t i = 0; i < levels; ++i) name += s.repeated;
    name += s.core;
    for (size_t i = 0; i < levels; ++i) name += s.closing;
    return name + s.tail;
  };
  std::vector<std::string> names, longer;
  for (const Shape& s : shapes) {
    const size_t fixed = s.head.size() + s.core.size() + s.tail.size();
    const size_t levels = (kMaxMangledLength - fixed) / (s.repeated.size() + s.closing.size());
    names.push_back(nested(s, levels));
    longer.push_back(nested(s, levels + 1));
    ASSERT_LE(names.back().size(), kMaxMangledLength) << s.what;
    ASSERT_GT(longer.back().size(), kMaxMangledLength) << s.what;
  }
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kCxxFilt << " is missing or failed";
  size_t printed = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleItanium(names[i], kMaxDemangledLength);
    EXPECT_NE(reference[i], names[i]) << shapes[i].what << ": the reference demangles it";
    if (!d.text.empty()) {
      ++printed;
      EXPECT_EQ(d.text, reference[i]) << shapes[i].what;
      EXPECT_LE(d.text.size(), d.bound) << shapes[i].what;
    }
    EXPECT_EQ(DemangleItanium(longer[i], kMaxDemangledLength).text, "") << shapes[i].what;
  }
  EXPECT_GT(printed, 0u);
}

TEST(Demangle, ABackReferenceThatDoublesTheTextIsPrintedOnlyWhileItsBoundIsSmall) {
  // Every step doubles the text: the name is demangled while its bound
  // stays within kMaxDemangledLength and left as it is after that, its
  // cost the same (a parse of its few hundred characters and a walk over
  // its few dozen nodes) however large the text it stands for.
  std::vector<std::string> names;
  for (unsigned steps = 0; steps <= 12; ++steps) names.push_back(petest::DoublingMangledName(steps));
  const std::vector<std::string> reference = Reference(names);
  ASSERT_EQ(reference.size(), names.size()) << kCxxFilt << " is missing or failed";
  bool stopped = false;
  for (size_t i = 0; i < names.size(); ++i) {
    const DemangledName d = DemangleItanium(names[i], kMaxDemangledLength);
    EXPECT_GE(d.bound, reference[i].size()) << i << " steps";
    if (d.bound <= kMaxDemangledLength) {
      EXPECT_FALSE(stopped) << i << " steps: the bound grows with the text";
      EXPECT_EQ(d.text, reference[i]) << i << " steps";
    } else {
      stopped = true;
      EXPECT_EQ(d.text, "") << i << " steps";
    }
  }
  EXPECT_TRUE(stopped);
  // 30 steps: some 20 GB of text; 300 steps, past any 64-bit count.
  for (const unsigned steps : {30u, 150u}) {
    const std::string name = petest::DoublingMangledName(steps);
    ASSERT_LE(name.size(), kMaxMangledLength);
    const DemangledName d = DemangleItanium(name, kMaxDemangledLength);
    EXPECT_EQ(d.text, "") << steps << " steps";
    EXPECT_GT(d.bound, uint64_t{1} << 32) << steps << " steps";
  }
}

TEST(Demangle, AReportSpendsItsBudgetOnTheTextItWrites) {
  // A budget of 8 characters per stored byte and 1 MiB: each name takes its
  // text's length from it, and a name whose bound is more than is left is
  // left as it is, while shorter ones still fit.
  const std::string big = petest::DoublingMangledName(8);  // 12.7 KB of text
  const std::string small = "_Z8fwdTwicei";                // "fwdTwice(int)"
  const uint64_t stored = 10'000;
  Demangler d(stored);
  const uint64_t budget = 8 * stored + (uint64_t{1} << 20);
  ASSERT_EQ(d.left(), budget);
  uint64_t written = 0;
  size_t bigOnes = 0;
  for (;;) {
    const uint64_t before = d.left();
    const std::string text = d.Demangle(big);
    if (text.empty()) break;
    ++bigOnes;
    written += text.size();
    EXPECT_EQ(d.left(), before - text.size());
  }
  // The n-th is written while (n - 1) texts and its bound fit the budget.
  const DemangledName one = DemangleItanium(big, kMaxDemangledLength);
  ASSERT_FALSE(one.text.empty());
  EXPECT_EQ(bigOnes, (budget - one.bound) / one.text.size() + 1);
  EXPECT_LE(written, budget);
  EXPECT_EQ(d.Demangle(small), "fwdTwice(int)");
  EXPECT_EQ(d.left(), budget - written - 13);
  // Names that are no Itanium names cost nothing.
  EXPECT_EQ(d.Demangle("GetOstrinValue"), "");
  EXPECT_EQ(d.Demangle("_Z"), "");
  EXPECT_EQ(d.left(), budget - written - 13);
}
