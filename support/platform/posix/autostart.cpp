#include "support/platform/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

// Linux: an XDG autostart desktop entry, "<name>.desktop" in the user's
// autostart folder.
namespace platform {

namespace {

std::optional<std::string> home_folder()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home);
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::optional<std::string> autostart_folder()
{
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        return std::string(config) + "/autostart";
    if (const auto home = home_folder())
        return *home + "/.config/autostart";
    return std::nullopt;
}

// The entry lies in the folder itself: the name must be a plain file name.
std::optional<std::string> entry_path(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    const auto folder = autostart_folder();
    if (!folder)
        return std::nullopt;
    return *folder + "/" + name + ".desktop";
}

// Escapes of the string value type, applied to the whole value.
std::string escape_value(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// One Exec argument. Quoted when it holds a reserved character; inside the
// quotes '"', '`', '$' and '\' take a backslash. '%' is doubled either way,
// so it is no field code.
std::string quote_exec_argument(const std::string& argument)
{
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quoted = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string out = quoted ? "\"" : "";
    for (const char c : argument) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        out += c;
        if (c == '%')
            out += '%';
    }
    return quoted ? out + "\"" : out;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool autostart_set(const std::string& name, const std::string& exe_path)
{
    const auto path = entry_path(name);
    if (!path)
        return false;
    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=" + escape_value(name) + "\n"
                                "Exec=" + escape_value(quote_exec_argument(exe_path)) + "\n"
                                "X-GNOME-Autostart-enabled=true\n";
    // Written beside the entry and renamed over it, so no reader ever sees a
    // half-written entry. The folder is not created.
    std::string temp = *path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write_all(fd, content) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temp.c_str(), path->c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool autostart_delete(const std::string& name)
{
    const auto path = entry_path(name);
    return path && ::unlink(path->c_str()) == 0;
}

}  // namespace platform
