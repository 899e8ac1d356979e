/*
 * Writes, replaces and deletes autostart entries in the current user's real Run key. The fixture
 * makes sure that the key exists and removes the entry afterwards, while run_value() reads the
 * registry directly, so the results do not rest on the code under test. A separate test passes
 * malformed UTF-8 to the same functions.
 */
#include "support/platform/autostart.h"

#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <optional>

namespace {

const wchar_t* const kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The value as the registry holds it: none when it is missing or not REG_SZ.
std::optional<std::wstring> run_value(const std::string& name)
{
    wchar_t data[2048];
    // Counts bytes, not characters: 4096 for this buffer. A longer value makes the call fail and
    // is reported as none.
    DWORD bytes = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, test_support::wide(name).c_str(), RRF_RT_REG_SZ, nullptr, data,
                     &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    // RegGetValueW terminates REG_SZ data even when it was stored without a null, so the pointer
    // alone is enough.
    return std::wstring(data);
}

struct EntryCase {
    const char* name;
    std::string value_name;  // a throw-away name; the test's process id is added
    std::string first_path;
    std::string second_path;
};

void PrintTo(const EntryCase& row, std::ostream* out) { *out << row.name; }

class Autostart : public ::testing::TestWithParam<EntryCase> {
protected:
    void SetUp() override
    {
        // Every Windows user has the Run key; a fresh Wine prefix may not yet.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegCloseKey(key);
            return;
        }
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Also runs after a failed assertion, so no entry stays behind. The result is ignored because
    // a passing test has already deleted the value.
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, test_support::wide(name_).c_str()); }

    // The process id keeps simultaneous runs apart: in process 1234 the first row uses
    // "RedivovodTest 1234". The parameter is already available when the fixture's members are
    // initialized.
    std::string name_ = GetParam().value_name + " " + std::to_string(GetCurrentProcessId());
};

TEST_P(Autostart, SetReplaceAndDeleteRoundTrip)
{
    const EntryCase& c = GetParam();
    ASSERT_TRUE(platform::autostart_set(name_, c.first_path));
    EXPECT_EQ(run_value(name_), test_support::wide(c.first_path));
    // The name is still in use here, so this call has to overwrite the value rather than refuse
    // it.
    ASSERT_TRUE(platform::autostart_set(name_, c.second_path));
    EXPECT_EQ(run_value(name_), test_support::wide(c.second_path));
    EXPECT_TRUE(platform::autostart_delete(name_));
    EXPECT_EQ(run_value(name_), std::nullopt);
    EXPECT_FALSE(platform::autostart_delete(name_)) << "nothing left to delete";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Autostart,
    ::testing::Values(EntryCase{"plain", "RedivovodTest", "C:\\Tools\\Redivovod.exe", "D:\\Redivovod.exe"},
                      EntryCase{"spaces", "Redivovod Test Entry", "C:\\Program Files\\Redivovod\\Redivovod.exe",
                                "C:\\PROGRA~1\\REDIVO~1\\Redivovod.exe"},
                      EntryCase{"non_ascii", "Redivovod \xE6\xB5\x8B\xE8\xAF\x95",
                                "C:\\\xE5\xB7\xA5\xE5\x85\xB7\\Redivovod.exe", "C:\\Redivovod.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutostartErrors, TextThatIsNotUtf8IsRefused)
{
    // The byte FF never occurs in UTF-8, and C3 opens a two-byte sequence whose second byte is
    // absent. Name and path are tried separately, so each must be checked.
    EXPECT_FALSE(platform::autostart_set("RedivovodTest \xFF", "C:\\Redivovod.exe"));
    EXPECT_FALSE(platform::autostart_set("RedivovodTest", "C:\\\xC3"));
    EXPECT_FALSE(platform::autostart_delete("RedivovodTest \xFF"));
}

}  // namespace
