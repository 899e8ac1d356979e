#include "support/platform/process_list.h"

#include "support/platform/win32/win32_common.h"

#include <tlhelp32.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace platform {

namespace {

using Kind = ProcessError::Kind;

std::uint64_t as_number(const FILETIME& t)
{
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::uint64_t now()
{
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return as_number(t);
}

ProcessError process_error(const std::string& what, DWORD code = GetLastError())
{
    std::string text = what + ": " + std::system_category().message(static_cast<int>(code));
    switch (code) {
    case ERROR_INVALID_PARAMETER:  // no process has this id
        return ProcessError(Kind::Gone, text);
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
        return ProcessError(Kind::AccessDenied, text);
    default:
        return ProcessError(Kind::Other, text);
    }
}

// Image names by process id, as one snapshot listed them, and the time just
// before that snapshot was taken.
struct Snapshot {
    std::uint64_t taken = 0;
    std::map<DWORD, std::wstring> names;
};

Snapshot take_snapshot()
{
    Snapshot snapshot;
    snapshot.taken = now();
    win32::Handle list(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!list.valid()) throw win32::last_error("cannot list the processes");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(list.get(), &entry); more; more = Process32NextW(list.get(), &entry))
        snapshot.names[entry.th32ProcessID] = entry.szExeFile;
    if (GetLastError() != ERROR_NO_MORE_FILES) throw win32::last_error("cannot list the processes");
    return snapshot;
}

// The latest snapshot, so a walk over the listed ids does not list the
// processes again for every id.
std::mutex snapshot_mutex;
Snapshot latest_snapshot;

DWORD as_dword(ProcessId pid, const char* what)
{
    if (pid > MAXDWORD) throw ProcessError(Kind::Gone, std::string(what) + ": no process " + std::to_string(pid));
    return static_cast<DWORD>(pid);
}

std::uint64_t creation_time(HANDLE process, ProcessId pid)
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        throw process_error("cannot read the start time of process " + std::to_string(pid));
    return as_number(created);
}

bool has_ended(HANDLE process)
{
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

}  // namespace

std::vector<ProcessId> process_ids()
{
    Snapshot snapshot = take_snapshot();
    std::vector<ProcessId> ids;
    ids.reserve(snapshot.names.size());
    for (const auto& [pid, name] : snapshot.names) ids.push_back(pid);  // the map keeps them ascending
    std::lock_guard<std::mutex> lock(snapshot_mutex);
    latest_snapshot = std::move(snapshot);
    return ids;
}

ProcessInfo process_info(ProcessId pid)
{
    DWORD id = as_dword(pid, "process info");
    // The open handle keeps the id from being reused while we look.
    win32::Handle process(OpenProcess(win32::kQueryRights, FALSE, id));
    if (!process.valid()) throw process_error("cannot open process " + std::to_string(pid));
    ProcessInfo info;
    info.pid = pid;
    info.start_time = creation_time(process.get(), pid);
    if (has_ended(process.get())) throw ProcessError(Kind::Gone, "process " + std::to_string(pid) + " has ended");

    std::lock_guard<std::mutex> lock(snapshot_mutex);
    // A process still running that started before the snapshot was in it
    // under this id; any other needs a fresh snapshot.
    auto found = latest_snapshot.names.find(id);
    if (found == latest_snapshot.names.end() || info.start_time >= latest_snapshot.taken) {
        latest_snapshot = take_snapshot();
        found = latest_snapshot.names.find(id);
        if (found == latest_snapshot.names.end())
            throw ProcessError(Kind::Gone, "process " + std::to_string(pid) + " is not listed");
    }
    // A strange name of some process must not stop the walk at exit.
    info.image_name = win32::narrow_replacing(found->second);
    return info;
}

void terminate_process(const ProcessInfo& info)
{
    DWORD id = as_dword(info.pid, "terminate");
    win32::Handle process(OpenProcess(win32::kTerminateRights, FALSE, id));
    if (!process.valid()) throw process_error("cannot open process " + std::to_string(info.pid));
    if (creation_time(process.get(), info.pid) != info.start_time || has_ended(process.get()))
        throw ProcessError(Kind::Gone, "process " + std::to_string(info.pid) + " is no longer the listed one");
    if (!TerminateProcess(process.get(), win32::kTerminateExitCode))
        throw process_error("cannot terminate process " + std::to_string(info.pid));
}

}  // namespace platform
