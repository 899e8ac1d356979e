// Packaging mode from a program folder whose name is bytes that are, or are
// not, valid text in the character set of the locale.
#include "packaging_fixture.h"

#include "../renamed_folder.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct FolderName {
    const char* name;
    const char* locale;
    QByteArray folder;  // the folder's name as bytes
    bool is_text;       // valid text in the locale's character set
};
// GoogleTest finds this by the argument's type and prints the row's name instead of its raw bytes.
void PrintTo(const FolderName& row, std::ostream* os) { *os << row.name; }

class PackagingFolderName : public PackagingTest, public ::testing::WithParamInterface<FolderName> {
protected:
    void SetUp() override
    {
        PackagingTest::SetUp();
        // A failed ASSERT in the base returns from the base only, so the set-up would otherwise go
        // on with a half-made folder.
        if (HasFatalFailure())
            return;
        if (!locale_installed(GetParam().locale))
            GTEST_SKIP() << "no locale " << GetParam().locale << " here (scripts/install-deps.sh makes it)";
        env_.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(GetParam().locale));
        // Later calls still go through folder(), while the program is expected to report the path
        // in real_folder_, the one with the raw bytes.
        real_folder_ = rename_behind_link(folder(), GetParam().folder);
        ASSERT_FALSE(real_folder_.isEmpty());
    }

    QByteArray real_folder_;
};

TEST_P(PackagingFolderName, WorksInTheFolderItselfOrEndsTheStart)
{
    const PackagingRun r = run("y\ny\n");
    ASSERT_TRUE(r.finished);
    if (!GetParam().is_text) {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, QByteArray());
        // One line end means one message, written before either question and before the tool is
        // started.
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("The program folder ")) << r.err.toStdString();
        EXPECT_FALSE(exists(tool_args()));
        EXPECT_FALSE(exists(dist()));
        return;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.err, QByteArray());
    // Read as raw bytes because recorded_args decodes UTF-8, which a lone \xe9 is not.
    const QByteArray tool_args_text = read_file(tool_args());
    // The line ends around the pattern make it match two whole, neighbouring arguments: the output
    // folder, then the program's path.
    EXPECT_TRUE(tool_args_text.contains("\n--output-dir=" + real_folder_ + "\n" + real_folder_ + "/Redivovod\n"))
        << tool_args_text.toStdString();
    for (const char* entry : {"favicon.ico", "UNKNOWN.PNG", "KVR71460005.REGEXP"})
        EXPECT_EQ(read_file(in_dist(QLatin1String(entry))), read_file(in_folder(QLatin1String(entry)))) << entry;
    EXPECT_TRUE(exists(script()));
    EXPECT_EQ(read_file(compiler_args()), real_folder_ + "/Redivovod.iss\n");
}

// \xe9 is a letter in ISO-8859-1, whereas \xff cannot occur anywhere in UTF-8, so the second name
// has no reading as text.
INSTANTIATE_TEST_SUITE_P(
    Names, PackagingFolderName,
    ::testing::Values(FolderName{"Latin1NameInALatin1Locale", "en_US.ISO-8859-1", "caf\xe9", true},
                      FolderName{"InvalidUtf8InAUtf8Locale", "C.UTF-8", "prog\xff", false}),
    [](const ::testing::TestParamInfo<FolderName>& info) { return std::string(info.param.name); });

}  // namespace
