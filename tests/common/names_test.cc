// The name rules of the update: which names Windows can use, and which two
// names it takes for one.
#include <gtest/gtest.h>

#include <string>

#include "common/names.h"

namespace updater {
namespace {

// The label doubles as the test's name, so it must be unique within the suite and made of letters,
// digits or underscores.
struct NameRow {
  const char* label;
  std::wstring name;
  bool usable;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameRow. Without it a failure would print the raw bytes of the struct instead of the label.
void PrintTo(const NameRow& row, std::ostream* os) {
  *os << row.label;
}

class UsableNameTest : public ::testing::TestWithParam<NameRow> {};

// One row per run: a failing name is reported under its own label and does not hide the others.
TEST_P(UsableNameTest, IsUsableAsWindowsSeesIt) {
  EXPECT_EQ(IsUsableUpdateName(GetParam().name), GetParam().usable);
}

// The rows come in pairs around each limit. A final dot is refused, yet "." and ".." pass. A
// device name is judged by what precedes the first dot, less trailing blanks: "con.tar.gz" gives
// con and "prn  .txt" gives prn, both refused, while "readme.nul" gives readme and passes. The
// digits 1 to 9 and the superscript digits make a device of com and lpt; com0, com10 and a bare
// lpt are ordinary names.
INSTANTIATE_TEST_SUITE_P(Names,
                         UsableNameTest,
                         ::testing::Values(NameRow{"Plain", L"readme.txt", true},
                                           NameRow{"Dot", L".", true},
                                           NameRow{"DotDot", L"..", true},
                                           NameRow{"LeadingDot", L".config", true},
                                           NameRow{"Empty", L"", false},
                                           NameRow{"TrailingDot", L"a.", false},
                                           NameRow{"TrailingSpace", L"a ", false},
                                           NameRow{"Nul", L"nul", false},
                                           NameRow{"NulUpperCase", L"NUL", false},
                                           NameRow{"AuxWithExtension", L"Aux.dat", false},
                                           NameRow{"ConWithTwoExtensions", L"con.tar.gz", false},
                                           NameRow{"PrnBlankBeforeDot", L"prn  .txt", false},
                                           NameRow{"Com1", L"com1", false},
                                           NameRow{"Com9", L"COM9.log", false},
                                           NameRow{"ComSuperscriptOne", L"com\u00B9", false},
                                           NameRow{"Lpt1", L"lpt1", false},
                                           NameRow{"LptSuperscriptThree", L"LPT\u00B3.txt", false},
                                           NameRow{"Conin", L"CONIN$", false},
                                           NameRow{"Conout", L"conout$.txt", false},
                                           NameRow{"Com0IsNoDevice", L"com0", true},
                                           NameRow{"Com10IsNoDevice", L"com10", true},
                                           NameRow{"LptWithoutDigit", L"lpt", true},
                                           NameRow{"DeviceInsideAName", L"nullable.txt", true},
                                           NameRow{"DeviceAfterTheDot", L"readme.nul", true},
                                           NameRow{"DeviceWithPrefix", L"xcon", true},
                                           NameRow{"Colon", L"a:b.txt", false},
                                           NameRow{"DriveName", L"c:", false},
                                           NameRow{"Stream", L"a::$DATA", false},
                                           NameRow{"Backslash", L"a\\b.txt", false},
                                           NameRow{"Slash", L"a/b.txt", false},
                                           NameRow{"Asterisk", L"st*r", false},
                                           NameRow{"QuestionMark", L"q?", false},
                                           NameRow{"Quote", L"a\"b", false},
                                           NameRow{"Angles", L"<a>", false},
                                           NameRow{"Pipe", L"a|b", false},
                                           NameRow{"Tab", L"a\tb", false},
                                           NameRow{"NonAscii", L"\u00C4rger.dat", true}),
                         [](const testing::TestParamInfo<NameRow>& info) {
                           return std::string(info.param.label);
                         });

// Here same means equal to Windows, not equal in spelling; the test swaps a and b itself, so a
// pair needs just one row.
struct PairRow {
  const char* label;
  std::wstring a;
  std::wstring b;
  bool same;
};

void PrintTo(const PairRow& row, std::ostream* os) {
  *os << row.label;
}

class SameNameTest : public ::testing::TestWithParam<PairRow> {};

// Two views of one rule are held together: CompareNamesAsWindows returns 0 exactly for the pairs
// that WindowsNameLess leaves unordered. If they disagreed, a sorted container and a direct
// comparison would differ on what counts as a duplicate.
TEST_P(SameNameTest, ComparesAsWindowsDoes) {
  const PairRow& row = GetParam();
  EXPECT_EQ(CompareNamesAsWindows(row.a, row.b) == 0, row.same);
  EXPECT_EQ(CompareNamesAsWindows(row.b, row.a) == 0, row.same);
  // A strict weak order: of two different names, one comes first.
  const WindowsNameLess less;
  // For a.dat and b.dat the first line needs at least one order to hold and the second forbids
  // both, so exactly one does. For SUB and sub neither may hold, which makes them a single key in
  // an ordered set.
  EXPECT_EQ(less(row.a, row.b) || less(row.b, row.a), !row.same);
  EXPECT_FALSE(less(row.a, row.b) && less(row.b, row.a));
}

// Case is folded in Latin, Greek and Cyrillic letters, but nothing else is: a sharp s does not
// expand to ss, and an accented letter stays apart from the plain one. A linguistic comparison
// could merge such names and refuse an update whose files can lie side by side.
INSTANTIATE_TEST_SUITE_P(
    Pairs,
    SameNameTest,
    ::testing::Values(PairRow{"Equal", L"a.dat", L"a.dat", true},
                      PairRow{"AsciiCase", L"A.dat", L"a.dat", true},
                      PairRow{"FolderAndFile", L"SUB", L"sub", true},
                      PairRow{"LatinOneCase", L"\u00C4rger", L"\u00E4rger", true},
                      PairRow{"GreekCase", L"\u03A3igma", L"\u03C3igma", true},
                      PairRow{"CyrillicCase", L"\u0414\u0430", L"\u0434\u0430", true},
                      PairRow{"Different", L"a.dat", L"b.dat", false},
                      PairRow{"Longer", L"a.dat", L"a.data", false},
                      PairRow{"SharpSIsNotSs", L"\u00DF.dat", L"ss.dat", false},
                      PairRow{"AccentIsNotPlain", L"\u00E4.dat", L"a.dat", false}),
    [](const testing::TestParamInfo<PairRow>& info) { return std::string(info.param.label); });

// The path rules the working directory's owner compares final paths by:
// Windows drops the dots and spaces that end a part, and the long-path
// prefix names the same path.
TEST(PathRulesTest, PartsAndPrefixesAsWindowsResolvesThem) {
  // The second row has its bad ending in a middle part, so looking at the end of the whole path
  // would miss it. "b ." loses both the dot and the space before it. The doubled backslash
  // encloses an empty part, which is neither reported nor collapsed.
  const struct {
    std::wstring path;
    bool unaddressable;
    std::wstring trimmed;
  } cases[] = {
      {L"a\\b.txt", false, L"a\\b.txt"},
      {L"a.\\b", true, L"a\\b"},
      {L"a\\b .", true, L"a\\b"},
      {L"a\\\\b", false, L"a\\\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(HasUnaddressablePart(c.path), c.unaddressable);
    EXPECT_EQ(TrimmedParts(c.path), c.trimmed);
  }
  EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\C:\\a"), L"C:\\a");
  // Cutting off the four-character prefix alone would leave UNC\host\share, a relative path; the
  // UNC form has to become two backslashes again.
  EXPECT_EQ(StripLongPathPrefix(L"\\\\?\\UNC\\host\\share"), L"\\\\host\\share");
  EXPECT_EQ(StripLongPathPrefix(L"C:\\a"), L"C:\\a");
  EXPECT_EQ(JoinPath(L"kupdates", L"temp"), L"kupdates\\temp");
}

}  // namespace
}  // namespace updater
