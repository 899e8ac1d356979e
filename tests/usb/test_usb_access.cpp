/*
 * Drives usb::Access against scripted fake libraries of three USB interfaces and checks both the
 * serial it returns and the calls the fakes logged. A test loads a fake through Fake, scripts it
 * and then lets usb::Access load the same path, so both sides work on one library state. That
 * order matters: the script must be in place before the read, and scripting replaces the whole
 * state, so the log starts empty. Tables of rows cover the serial read, failing enumeration and
 * the choice among libraries. The last tests use the installed libraries and a child process,
 * where the dynamic loader finds the library by its name.
 */
#include "monitor/main_window.h"
#include "monitor/usb_access.h"
#include "support/platform/shared_library.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; run_child copies the entries for the child.
extern char** environ;

namespace {

// Stands wherever a row needs a library name that fails to load.
constexpr const char* kMissing = "/nonexistent/redivovod-usb/libmissing.so";

// ------------------------------------------------------------------ helpers

std::string hex_of(const std::vector<unsigned char>& bytes)
{
    // Writes the high half of each byte first, so 0x1b becomes "1b", the two-digit form that the
    // script's reply command reads.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// A well-formed string descriptor holding `text`.
std::string descriptor(const std::u16string& text)
{
    // The first byte is the length of the whole descriptor, its two header bytes included, and 3
    // is the string descriptor type. For "SN" that is 2 + 2 * 2 = 6, giving 060353004e00. The
    // length must fit one byte, which limits the text to 126 units.
    std::vector<unsigned char> bytes{static_cast<unsigned char>(2 + 2 * text.size()), 3};
    for (char16_t unit : text) {
        // USB strings are UTF-16 with the low byte first, whatever the byte order of the host.
        bytes.push_back(static_cast<unsigned char>(unit & 0xff));
        bytes.push_back(static_cast<unsigned char>(unit >> 8));
    }
    return hex_of(bytes);
}

std::vector<std::string> lines_of(const std::string& text)
{
    // The newline that ends the last log entry adds no empty line, and an empty log gives an empty
    // vector.
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Compares whole lines, so "close 0" does not count "close 01".
int count_of(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int count_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    // Searching backwards from position 0 can match at the very start only. The prefix "open "
    // with its space leaves out "open_failed 0", while "open" takes in both.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A fake USB access library opened through the same loader as the code under
// test, so both reach one library instance and one scripted bus.
class Fake {
public:
    explicit Fake(const std::string& path) : library_(platform::SharedLibrary::load(path))
    {
        // Both pointers stay null when the library does not load. Tests must check loaded() before
        // script() or log(), which call through the pointers unchecked.
        if (!library_) return;
        configure_ = reinterpret_cast<void (*)(const char*)>(library_->symbol("fake_usb_configure"));
        log_ = reinterpret_cast<const char* (*)()>(library_->symbol("fake_usb_log"));
    }
    bool loaded() const { return configure_ && log_; }
    void script(const std::string& text) const { configure_(text.c_str()); }
    // The returned pointer leads into the library's own string, which later calls change, so the
    // text is copied into lines at once.
    std::vector<std::string> log() const { return lines_of(log_()); }

private:
    // The two function pointers lead into this library, so it is held for as long as they are.
    std::unique_ptr<platform::SharedLibrary> library_;
    void (*configure_)(const char*) = nullptr;
    const char* (*log_)() = nullptr;
};

// One USB interface under test: the name used in test names, the value usb::Api has for it, and
// the fake that implements it.
struct Kind {
    const char* name;
    usb::Api api;
    const char* fake_path;
};

const Kind kLibusb01{"Libusb01", usb::Api::Libusb01, FAKE_LIBUSB01_PATH};
const Kind kLibusb1{"Libusb1", usb::Api::Libusb1, FAKE_LIBUSB1_PATH};
const Kind kOpenUsb{"OpenUsb", usb::Api::OpenUsb, FAKE_OPENUSB_PATH};

// The libusb 0.1 kind as first choice; the others as the only fall-back
// behind a first choice that does not load.
usb::LibraryNames names_served_by(const Kind& kind)
{
    usb::LibraryNames names;
    if (kind.api == usb::Api::Libusb01) {
        names.first_choice = kind.fake_path;
    } else {
        names.first_choice = kMissing;
        // One kind with one name, so an empty serial cannot be hidden by another library answering
        // instead.
        names.fallbacks = {{kind.api, {kind.fake_path}}};
    }
    return names;
}

std::string read_serial(const usb::LibraryNames& names)
{
    // A new Access for a single read. Tests of what an Access keeps between reads make their own.
    // It is gone when this returns, so a log read afterwards also holds whatever its destruction
    // caused.
    usb::Access access(names);
    return access.read_serial_number().toStdString();
}

// Test names carry the row names; these keep the parameters out of them.
void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

// ------------------------------------------------------------ the serial read

const std::string kMatch = "dev 1b8e c004 3;";
// The bytes are length 4, type 3 and the language id with its low byte first: 09 04 is 0x0409.
const std::string kLanguages = "reply 0 0300 0000 04030904;";  // one language, 0x0409
// Fields as fake_transfer prints them: device, request type, request, value, index, length,
// timeout. Matching the whole line also pins the buffer of 254 bytes and the timeout of 1000.
const char* const kAskLanguages = "ctrl 0 80 06 0300 0000 254 1000";
// The value joins descriptor type 3 in the high byte with string index 3, the one kMatch gives the
// device, in the low byte. The index field carries the language id from the first reply.
const char* const kAskSerial = "ctrl 0 80 06 0303 0409 254 1000";

// Answers the request of kAskSerial, so it fits scripts where device 0 has string index 3 and
// language 0x0409.
std::string serial_reply(const std::string& hex)
{
    return "reply 0 0303 0409 " + hex + ";";
}

struct ReadCase {
    const char* name;
    std::string script;
    std::string serial;  // UTF-8
    // Whole log lines, each of which must occur exactly once; a repeated transfer fails the row
    // just as a missing one does.
    std::vector<std::string> seen;
    std::vector<std::string> never;  // prefixes of log lines that must not occur
};

void PrintTo(const ReadCase& row, std::ostream* os)
{
    *os << row.name;
}

// The string rows show how the length byte and the reply size combine. Length 7 covers two whole
// units, so "AB" comes out and the odd byte is ignored. Length 10 with 8 bytes received gives the
// three units that arrived, "ABC", but with 7 bytes received the reply ends inside a unit and the
// serial is empty. Length 255 with 6 bytes gives "AB". An unpaired surrogate empties the whole
// serial. The table is built from the string constants above, which must stay defined before it so
// that they are initialised first.
const ReadCase kReadCases[] = {
    {"SerialRead", "find_busses 2; find_devices 1;" + kMatch + kLanguages + serial_reply(descriptor(u"SN0123456789")),
     "SN0123456789", {kAskLanguages, kAskSerial, "close 0"}, {}},
    {"NoDevices", "", "", {}, {"open"}},
    {"NoMatchingDevice", "dev 1b8e c005 3; dev 1234 c004 3; dev 1b8e 0000 3", "", {}, {"open"}},
    {"SerialIndexZeroPassedOver",
     "dev 1b8e c004 0; dev 1b8e c004 5; reply 1 0300 0000 04030904; reply 1 0305 0409 " + descriptor(u"LATER"),
     "LATER", {"open 1", "ctrl 1 80 06 0305 0409 254 1000", "close 1"}, {"open 0"}},
    {"MatchOnLaterBus",
     "bus; dev 0bda 8153 3; bus; dev 1b8e c004 2; reply 1 0300 0000 04030904; reply 1 0302 0409 " +
         descriptor(u"BUS2"),
     "BUS2", {"open 1"}, {"open 0"}},
    {"OnlyTheFirstMatchIsRead",
     "dev 1b8e c004 3; dev 1b8e c004 3; fail 0 0300 0000 -32; reply 1 0300 0000 04030904; reply 1 0303 0409 " +
         descriptor(u"SECOND"),
     "", {"open 0", "close 0"}, {"open 1"}},
    {"OpenFails", kMatch + "openfail 0;" + kLanguages + serial_reply(descriptor(u"X")), "", {"open_failed 0"},
     {"ctrl", "close"}},
    {"LanguageTransferFails", kMatch + "fail 0 0300 0000 -110;" + serial_reply(descriptor(u"X")), "",
     {kAskLanguages, "close 0"}, {"ctrl 0 80 06 0303"}},
    {"LanguageReplyOneByte", kMatch + "reply 0 0300 0000 04;" + serial_reply(descriptor(u"X")), "", {"close 0"},
     {"ctrl 0 80 06 0303"}},
    {"LanguageReplyThreeBytes", kMatch + "reply 0 0300 0000 040309;" + serial_reply(descriptor(u"X")), "",
     {"close 0"}, {"ctrl 0 80 06 0303"}},
    {"LanguageLengthOdd", kMatch + "reply 0 0300 0000 05030904;" + serial_reply(descriptor(u"X")), "", {"close 0"},
     {"ctrl 0 80 06 0303"}},
    {"LanguageLengthTwo", kMatch + "reply 0 0300 0000 02030904;" + serial_reply(descriptor(u"X")), "", {"close 0"},
     {"ctrl 0 80 06 0303"}},
    {"FirstOfSeveralLanguages", kMatch + "reply 0 0300 0000 060307040904; reply 0 0303 0407 " + descriptor(u"DE"),
     "DE", {"ctrl 0 80 06 0303 0407 254 1000"}, {"ctrl 0 80 06 0303 0409"}},
    {"StringTransferFails", kMatch + kLanguages + "fail 0 0303 0409 -110;", "", {kAskSerial, "close 0"}, {}},
    {"StringReplyOneByte", kMatch + kLanguages + serial_reply("0a"), "", {"close 0"}, {}},
    {"StringLengthTwo", kMatch + kLanguages + serial_reply("0203"), "", {"close 0"}, {}},
    {"StringLengthZero", kMatch + kLanguages + serial_reply("00034100"), "", {"close 0"}, {}},
    {"StringLengthOddLastByteIgnored", kMatch + kLanguages + serial_reply("0703410042004300"), "AB", {}, {}},
    {"ReplyShorterThanLength", kMatch + kLanguages + serial_reply("0a03410042004300"), "ABC", {}, {}},
    {"ReplyEndsInsideAUnit", kMatch + kLanguages + serial_reply("0a034100420043"), "", {"close 0"}, {}},
    {"LengthBeyondTheBuffer", kMatch + kLanguages + serial_reply("ff0341004200"), "AB", {}, {}},
    {"UnpairedHighSurrogate", kMatch + kLanguages + serial_reply("06033dd84100"), "", {"close 0"}, {}},
    {"UnpairedLowSurrogate", kMatch + kLanguages + serial_reply("0603410000de"), "", {"close 0"}, {}},
    {"SurrogatePairDecodes", kMatch + kLanguages + serial_reply("080341003dd800de"), "A\xF0\x9F\x98\x80", {}, {}},
    // The units are the text as they are: no byte-order mark is dropped or obeyed.
    {"LeadingFeffIsKept", kMatch + kLanguages + serial_reply("0803fffe41004200"), "\xEF\xBB\xBF" "AB", {}, {}},
    {"LeadingFffeSwapsNothing", kMatch + kLanguages + serial_reply("0803feff41004200"), "\xEF\xBF\xBE" "AB", {}, {}},
    {"LeadingFffeBefore00D8", kMatch + kLanguages + serial_reply("0603feffd800"),
     "\xEF\xBF\xBE\xC3\x98", {}, {}},
    {"ChineseSerial", kMatch + kLanguages + serial_reply(descriptor(u"\u5e8f\u53f7" u"7")), "\xE5\xBA\x8F\xE5\x8F\xB7" "7",
     {}, {}},
};

// Each row runs against each kind, so the three interfaces must give the same serial and the same
// transfer lines for one script.
class UsbSerialRead : public ::testing::TestWithParam<std::tuple<Kind, ReadCase>> {};

TEST_P(UsbSerialRead, GivesTheSerialOrTheEmptyText)
{
    const Kind& kind = std::get<0>(GetParam());
    const ReadCase& row = std::get<1>(GetParam());
    // Must outlive the read: it holds the library open, and the script and the log live inside
    // that library.
    const Fake fake(kind.fake_path);
    ASSERT_TRUE(fake.loaded());
    fake.script(row.script);

    EXPECT_EQ(read_serial(names_served_by(kind)), row.serial);

    // Taken after the read has returned and its Access is gone, so calls made while cleaning up
    // are included.
    const std::vector<std::string> log = fake.log();
    for (const std::string& line : row.seen) EXPECT_EQ(count_of(log, line), 1) << line;
    for (const std::string& prefix : row.never) EXPECT_EQ(count_starting(log, prefix), 0) << prefix;
    // Every handle opened is closed again, on every path.
    EXPECT_EQ(count_starting(log, "open "), count_starting(log, "close "));
}

INSTANTIATE_TEST_SUITE_P(AllKinds, UsbSerialRead,
                         ::testing::Combine(::testing::Values(kLibusb01, kLibusb1, kOpenUsb),
                                            ::testing::ValuesIn(kReadCases)),
                         [](const ::testing::TestParamInfo<UsbSerialRead::ParamType>& info) {
                             // Gives names such as Libusb1_SerialRead. GoogleTest accepts letters,
                             // digits and underscores here and needs each name to be unique, so
                             // row names must keep to that.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// --------------------------------------------------- enumeration failures

struct EnumerationCase {
    const char* name;
    // Fixed for each row, because the enumeration calls and their log lines differ from one
    // interface to another.
    Kind kind;
    std::string script;
    std::vector<std::string> seen;
    std::vector<std::string> never;
};

// Apart from the enumeration failure put in front of it, this script yields the serial "SN". An
// empty result therefore comes from the failure and not from a device that could not be read.
const std::string kReadable = kMatch + kLanguages + serial_reply(descriptor(u"SN"));

void PrintTo(const EnumerationCase& row, std::ostream* os)
{
    *os << row.name;
}

// A negative code makes the call fail; the positive results in the SerialRead row do not. Once
// usb_find_busses fails, usb_find_devices must not follow. Once init fails, neither list nor exit
// may follow, as there is no session to end. When list fails, the session is open, so exit must
// still come exactly once.
const EnumerationCase kEnumerationCases[] = {
    {"Libusb01FindBussesFails", kLibusb01, "find_busses -1;" + kReadable, {"usb_find_busses"}, {"usb_find_devices"}},
    {"Libusb01FindDevicesFails", kLibusb01, "find_devices -1;" + kReadable, {"usb_find_devices"}, {}},
    {"Libusb1InitFails", kLibusb1, "init -99;" + kReadable, {"init"}, {"list", "exit"}},
    {"Libusb1ListFails", kLibusb1, "list -99;" + kReadable, {"list", "exit"}, {}},
    {"OpenUsbInitFails", kOpenUsb, "init -1;" + kReadable, {"init"}, {"list", "exit"}},
    {"OpenUsbListFails", kOpenUsb, "list -1;" + kReadable, {"list", "exit"}, {}},
};

class UsbEnumerationFailure : public ::testing::TestWithParam<EnumerationCase> {};

TEST_P(UsbEnumerationFailure, GivesTheEmptyText)
{
    const EnumerationCase& row = GetParam();
    const Fake fake(row.kind.fake_path);
    ASSERT_TRUE(fake.loaded());
    fake.script(row.script);

    EXPECT_EQ(read_serial(names_served_by(row.kind)), "");

    const std::vector<std::string> log = fake.log();
    for (const std::string& line : row.seen) EXPECT_EQ(count_of(log, line), 1) << line;
    for (const std::string& prefix : row.never) EXPECT_EQ(count_starting(log, prefix), 0) << prefix;
    // Without a trailing space the prefix also catches "open_failed", so not even an attempt to
    // open a device is allowed.
    EXPECT_EQ(count_starting(log, "open"), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, UsbEnumerationFailure, ::testing::ValuesIn(kEnumerationCases),
                         [](const ::testing::TestParamInfo<EnumerationCase>& info) { return info.param.name; });

// ------------------------------------------------------ the process state

TEST(UsbAccess, InitialisesTheFirstChoiceOnceAndRefreshesEveryCall)
{
    const Fake fake(kLibusb01.fake_path);
    ASSERT_TRUE(fake.loaded());
    fake.script(kReadable);

    // One Access serves all three reads, which is what lets the counts below tell one-time work
    // from work done at each read.
    usb::Access access(names_served_by(kLibusb01));
    for (int call = 0; call < 3; ++call) EXPECT_EQ(access.read_serial_number(), QStringLiteral("SN"));

    const std::vector<std::string> log = fake.log();
    // Initialising belongs to loading the library and happens once, while both find calls come
    // with each read, so a device plugged in later can be found.
    EXPECT_EQ(count_of(log, "usb_init"), 1);
    EXPECT_EQ(count_of(log, "usb_find_busses"), 3);
    EXPECT_EQ(count_of(log, "usb_find_devices"), 3);
    EXPECT_EQ(count_of(log, "close 0"), 3);
}

TEST(UsbAccess, RetriesTheFirstChoiceAtTheNextCallAndUsesItFromThenOn)
{
    // Loaded and scripted up front, so the first read has a library to fall back on while the
    // first choice does not exist yet.
    const Fake fallback(kLibusb1.fake_path);
    ASSERT_TRUE(fallback.loaded());
    fallback.script(kMatch + kLanguages + serial_reply(descriptor(u"FALLBACK")));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Only a path at this point. The file appears between the first and the second read.
    const QString first_choice = dir.filePath(QStringLiteral("libusb-0.1.so.4"));

    usb::LibraryNames names;
    names.first_choice = first_choice.toStdString();
    names.fallbacks = {{usb::Api::Libusb1, {kLibusb1.fake_path}}};
    usb::Access access(names);

    EXPECT_EQ(access.read_serial_number(), QStringLiteral("FALLBACK"));

    // The copy is a different file from the fake at its usual path, so it loads as a library of
    // its own with its own script and log.
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(kLibusb01.fake_path), first_choice));
    const Fake appeared(first_choice.toStdString());
    ASSERT_TRUE(appeared.loaded());
    // Has to come before the next read, because an unscripted copy has no devices and would give
    // the empty text.
    appeared.script(kMatch + kLanguages + serial_reply(descriptor(u"FIRST")));

    EXPECT_EQ(access.read_serial_number(), QStringLiteral("FIRST"));
    EXPECT_EQ(access.read_serial_number(), QStringLiteral("FIRST"));
    // Two reads went through the new library with one initialisation between them. The fall-back's
    // single init belongs to the first read, so it was not started again afterwards.
    EXPECT_EQ(count_of(appeared.log(), "usb_init"), 1);
    EXPECT_EQ(count_of(fallback.log(), "init"), 1);
}

// --------------------------------------------------------- the fall-backs

// Each fake answers with a serial naming its kind.
class UsbFallback : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All three fakes are loaded and scripted for each test, so a wrong choice shows up as
        // another kind's serial and not as an empty text. A fatal failure here keeps the test body
        // from running.
        for (const Fake* fake : {&zero_, &one_, &open_}) ASSERT_TRUE(fake->loaded());
        zero_.script(kMatch + kLanguages + serial_reply(descriptor(u"ZERO")));
        one_.script(kMatch + kLanguages + serial_reply(descriptor(u"ONE")));
        open_.script(kMatch + kLanguages + serial_reply(descriptor(u"OPEN")));
    }

    const Fake zero_{kLibusb01.fake_path};
    const Fake one_{kLibusb1.fake_path};
    const Fake open_{kOpenUsb.fake_path};
};

struct FallbackCase {
    const char* name;
    std::string first_choice;
    // Kinds in the order they are to be tried, each with its own list of names, also in order.
    std::vector<usb::LibraryNames::Kind> fallbacks;
    std::string serial;
};

void PrintTo(const FallbackCase& row, std::ostream* os)
{
    *os << row.name;
}

// The first three rows take away one more kind at a time: with all present "ONE" answers, without
// libusb 1.0 "OPEN" does, and libusb 0.1 comes last with "ZERO". In the FunctionsMissing row the
// first choice and the first fall-back are files that do load, but each is offered as the wrong
// kind, so the search must go on to the third entry.
const FallbackCase kFallbackCases[] = {
    {"Libusb1ComesFirst",
     kMissing,
     {{usb::Api::Libusb1, {kLibusb1.fake_path}},
      {usb::Api::OpenUsb, {kOpenUsb.fake_path}},
      {usb::Api::Libusb01, {kLibusb01.fake_path}}},
     "ONE"},
    {"OpenUsbWhenNoLibusb1",
     kMissing,
     {{usb::Api::Libusb1, {kMissing}},
      {usb::Api::OpenUsb, {kOpenUsb.fake_path}},
      {usb::Api::Libusb01, {kLibusb01.fake_path}}},
     "OPEN"},
    {"Libusb01Last",
     kMissing,
     {{usb::Api::Libusb1, {kMissing}}, {usb::Api::OpenUsb, {kMissing}}, {usb::Api::Libusb01, {kLibusb01.fake_path}}},
     "ZERO"},
    {"LaterNameOfAKind", kMissing, {{usb::Api::Libusb1, {kMissing, kLibusb1.fake_path}}}, "ONE"},
    {"NothingLoads",
     kMissing,
     {{usb::Api::Libusb1, {kMissing}}, {usb::Api::OpenUsb, {kMissing}}, {usb::Api::Libusb01, {kMissing}}},
     ""},
    // A library without the functions of its kind does not serve.
    {"FunctionsMissing",
     kLibusb1.fake_path,
     {{usb::Api::Libusb1, {kOpenUsb.fake_path}}, {usb::Api::OpenUsb, {kOpenUsb.fake_path}}},
     "OPEN"},
};

// Takes the scripted fakes from UsbFallback and adds the row, so the plain tests and the table
// share one set-up.
class UsbFallbackOrder : public UsbFallback, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(UsbFallbackOrder, FirstKindThatLoadsServes)
{
    usb::LibraryNames names;
    names.first_choice = GetParam().first_choice;
    names.fallbacks = GetParam().fallbacks;
    EXPECT_EQ(read_serial(names), GetParam().serial);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UsbFallbackOrder, ::testing::ValuesIn(kFallbackCases),
                         [](const ::testing::TestParamInfo<FallbackCase>& info) { return info.param.name; });

TEST_F(UsbFallback, Libusb01FallbackIsInitialisedWhenLoaded)
{
    usb::LibraryNames names;
    names.first_choice = kMissing;
    names.fallbacks = {{usb::Api::Libusb01, {kLibusb01.fake_path}}};
    EXPECT_EQ(read_serial(names), "ZERO");
    const std::vector<std::string> log = zero_.log();
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(log.empty());
    // libusb 0.1 requires usb_init ahead of its other functions, so being present is not enough:
    // it must be the first line.
    EXPECT_EQ(log.front(), "usb_init");
}

// Fall-back names looked for in the PATH folders, as on Windows.
struct PathFile {
    int folder;  // 0 or 1: the first or second PATH folder
    const char* name;
    // Compared by address when the serial is chosen, so it must point at one of the Kind constants
    // above and not at a copy.
    const Kind* copy_of;  // null: a file that is no library
};

struct PathCase {
    const char* name;
    std::vector<PathFile> files;
    // The kind's word and the number of the folder whose copy served: "ONE-1" is the libusb 1.0
    // fake from the second folder.
    std::string serial;
};

void PrintTo(const PathCase& row, std::ostream* os)
{
    *os << row.name;
}

// For libusb 1.0 the names tried are usb-1.0, libusb-1.0 and usb. In the first row libusb-1.0 in
// folder 1 beats usb in folder 0, since a name is looked for in both folders before the next name
// gets its turn. In the third row the junk usb-1.0.so in folder 0 settles the matter for libusb
// 1.0: the good copy in folder 1 is not tried, and OpenUSB serves.
const PathCase kPathCases[] = {
    {"NameOrderBeforeFolderOrder", {{0, "usb.so", &kLibusb1}, {1, "libusb-1.0.so", &kLibusb1}}, "ONE-1"},
    {"FirstFolderHoldingTheName", {{0, "libusb-1.0.so", &kLibusb1}, {1, "libusb-1.0.so", nullptr}}, "ONE-0"},
    {"FirstFileFoundDecidesForItsKind",
     {{0, "usb-1.0.so", nullptr}, {1, "usb-1.0.so", &kLibusb1}, {1, "openusb.so", &kOpenUsb}},
     "OPEN-1"},
    // "usb" names a libusb 1.0 and a libusb 0.1 candidate: a libusb 0.1 file
    // there serves through the later kind.
    {"SharedNameServesTheLaterKind", {{0, "usb.so", &kLibusb01}}, "ZERO-0"},
    {"NothingOnPath", {}, ""},
};

class UsbFallbackPathSearch : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folders_[0].isValid() && folders_[1].isValid());
        // Copied into a string, because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        // PATH holds just the two temporary folders during a test, so a library in one of the
        // usual folders cannot be picked up.
        const std::string path = folders_[0].path().toStdString() + ":" + folders_[1].path().toStdString();
        setenv("PATH", path.c_str(), 1);
    }
    // The environment belongs to the whole process, so the change is taken back after each row.
    void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

    QTemporaryDir folders_[2];
    std::string saved_path_;
};

TEST_P(UsbFallbackPathSearch, FindsTheFirstCandidateFile)
{
    // Keeps each copy loaded until the read is over, since its script lives in the loaded library.
    std::vector<std::unique_ptr<Fake>> fakes;
    for (const PathFile& file : GetParam().files) {
        const QString target = folders_[file.folder].filePath(QString::fromUtf8(file.name));
        if (!file.copy_of) {
            // A file that exists but cannot be loaded. Leaving the block closes it, so its content
            // is on disk before the search runs.
            QFile junk(target);
            ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
            junk.write("not a library\n");
            continue;
        }
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(file.copy_of->fake_path), target));
        // The serial tells which copy served.
        const std::u16string serial = file.copy_of == &kLibusb01 ? u"ZERO" : file.copy_of == &kLibusb1 ? u"ONE" : u"OPEN";
        // Each copied file is a library instance of its own, so two copies of one fake can hold
        // different serials.
        fakes.push_back(std::make_unique<Fake>(target.toStdString()));
        ASSERT_TRUE(fakes.back()->loaded());
        // Adding the folder number to the character 0 gives the last character: a libusb 1.0 copy
        // in folder 1 answers "ONE-1".
        fakes.back()->script(kMatch + kLanguages +
                             serial_reply(descriptor(serial + u"-" + char16_t(u'0' + file.folder))));
    }

    usb::LibraryNames names;
    names.first_choice = kMissing;
    // Bare names, completed by the suffix below, so "usb" stands for usb.so. It is listed under
    // two kinds on purpose, for the row where a libusb 0.1 file has that name.
    names.fallbacks = {{usb::Api::Libusb1, {"usb-1.0", "libusb-1.0", "usb"}},
                       {usb::Api::OpenUsb, {"openusb"}},
                       {usb::Api::Libusb01, {"usb-0.1", "usb", "libusb0"}}};
    names.suffix = ".so";
    names.search_path = true;
    EXPECT_EQ(read_serial(names), GetParam().serial);
}

INSTANTIATE_TEST_SUITE_P(Folders, UsbFallbackPathSearch, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return info.param.name; });

// ------------------------------------------------------ the real libraries

TEST(UsbInstalledLibraries, ProgramStepGivesTheEmptyTextWithoutADevice)
{
    // Goes through the program's own entry point and so through its real library names. It expects
    // libusb 0.1 to be installed and no matching device to be attached.
    EXPECT_EQ(MainWindow::get_chip_id_usb(), QString());
    // The first choice was found and stays loaded.
    void* loaded = dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(loaded, nullptr);
    // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference, which is
    // given back here.
    if (loaded) dlclose(loaded);
}

TEST(UsbInstalledLibraries, Libusb1GivesTheEmptyTextWithoutADevice)
{
    // Makes sure that the library can be loaded at all; otherwise the empty text below would prove
    // nothing about reading through it.
    ASSERT_NE(platform::SharedLibrary::load("libusb-1.0.so.0"), nullptr);
    usb::LibraryNames names;
    names.first_choice = kMissing;
    names.fallbacks = {{usb::Api::Libusb1, {"libusb-1.0.so.0"}}};
    EXPECT_EQ(read_serial(names), "");
}

// ----------------------------------------------- the program's own loading

// Runs `program` with `args` and extra environment, and gives its standard
// output.
std::string run_child(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_environment)
{
    // The extra entries stand ahead of the inherited ones. An inherited entry of the same name is
    // not removed, so the child would receive both.
    std::vector<std::string> environment = extra_environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    // These pointers lead into the strings themselves, so the vector of strings must not change
    // from here until the spawn. The same holds for the arguments below. Both arrays need a null
    // pointer at the end.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // By convention the first argument is the program's own name, so the given arguments start at
    // index 1.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Both ends close by themselves when the child starts its program. The copy made onto
    // descriptor 1 does not inherit that flag and stays open as the child's standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    // Returns an error number instead of setting errno. The pid has a meaning only when the result
    // is 0, so reading and waiting depend on it; a failed spawn gives the empty output.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its writing end before it reads, or read would never report the end of
    // the output.
    close(out[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        // Waits after the output has been read to its end. The other way round, a child that fills
        // the pipe would block while the parent waits for it.
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    return output;
}

TEST(UsbProgramStep, LoadsTheFirstChoiceBySonameAndInitialisesItOncePerProcess)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file name is the soname itself, which lets the loader find the copy by searching folders
    // and without a path.
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(kLibusb01.fake_path), dir.filePath(QStringLiteral("libusb-0.1.so.4"))));

    // A process of its own is needed because the loader reads LD_LIBRARY_PATH at program start.
    // The fake scripts itself from FAKE_USB_SCRIPT as it is loaded, so no Fake object has to reach
    // into the child.
    const std::string output =
        run_child(USB_CHILD_PATH, {"3"},
                  {"LD_LIBRARY_PATH=" + dir.path().toStdString(),
                   "FAKE_USB_SCRIPT=" + kMatch + kLanguages + serial_reply(descriptor(u"CHILD42"))});

    const std::vector<std::string> lines = lines_of(output);
    // Fatal, because the loop below indexes the first three lines; the output is shown to tell
    // what the child printed instead.
    ASSERT_GE(lines.size(), 3u) << output;
    for (int call = 0; call < 3; ++call) EXPECT_EQ(lines[static_cast<std::size_t>(call)], "CHILD42");
    // The log lines follow from the same output: three reads in one process share one
    // initialisation, but each enumerates and closes its device anew.
    EXPECT_EQ(count_of(lines, "usb_init"), 1);
    EXPECT_EQ(count_of(lines, "usb_find_busses"), 3);
    EXPECT_EQ(count_of(lines, "close 0"), 3);
}

}  // namespace
