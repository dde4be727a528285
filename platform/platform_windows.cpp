// Windows backend of the platform layer (64-bit, built with mingw-w64).
//
// Descriptors are those of the C run time; a directory opened to write into is a C run-time
// descriptor over a directory handle, and files inside it are opened relative to that handle
// (NtCreateFile with a root directory), never through a reparse point, as openat does on Linux.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/backend.h"
#include "platform/platform.h"

namespace kel::platform::backend {

int redirect_stderr(const char* path) {
    const int fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    _dup2(fd, 2);
    _close(fd);
    return 0;
}

int system_user_name(char* out, std::size_t cap) {
    char buf[256];
    DWORD n = sizeof buf;
    if (!GetUserNameA(buf, &n) || !buf[0]) return -1;
    copy_cut(out, cap, buf);
    return 0;
}

bool writable_dir(const char* path) {
    struct _stat64 st;
    return path && *path && _stat64(path, &st) == 0 && (st.st_mode & _S_IFDIR) &&
           _access(path, 2) == 0;
}

const char* default_temp_dir() {
    static char chosen[4096];
    char buf[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof buf, buf);
    if (n > 0 && n < sizeof buf) {
        if (n > 3 && is_sep(buf[n - 1])) buf[n - 1] = 0;
        copy_cut(chosen, sizeof chosen, buf);
        return chosen;
    }
    return "C:\\Windows\\Temp";
}

int open_read(const char* path) { return _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT); }

long read_some(int fd, void* out, std::size_t n) {
    return _read(fd, out, n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n));
}

std::FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* f = _fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        _close(fd);
        errno = err;
    }
    return f;
}

}  // namespace kel::platform::backend

namespace kel::platform {

// Cleared for good once a second thread has run: see the thread callback at the end.
std::atomic<bool> one_thread{true};

using backend::copy_cut;
using backend::is_sep;
using backend::parent_of;
using backend::sort_names;
using backend::stream_of;

namespace {

constexpr std::size_t kPath = 4096;

// errno for the thread's last Win32 error.
int errno_of(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_DIRECTORY: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        default: return EIO;
    }
}

int fail_win32() {
    errno = errno_of(GetLastError());
    return -1;
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool file_info(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0;
}

std::wstring widen(const char* s) {
    const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s, -1, w.data(), n);
    w.resize(static_cast<std::size_t>(n - 1));
    return w;
}

// A file name inside a directory: one component, nothing Windows forbids in it.
bool plain_name(const char* name) {
    if (!*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || std::strchr("<>:\"|?*/\\", c)) return false;
    }
    return true;
}

// ---- Owners and access lists ----

struct Sids {
    PSID user = nullptr;
    BYTE user_buf[SECURITY_MAX_SID_SIZE];
};

// The SID of the user the process runs as; null when unknown.
PSID process_user() {
    static Sids sids;
    static bool known = false;
    if (known) return sids.user;
    known = true;
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
        if (CopySid(sizeof sids.user_buf, sids.user_buf, sid)) sids.user = sids.user_buf;
    }
    CloseHandle(token);
    return sids.user;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return sid && IsWellKnownSid(sid, type);
}

// The system's own accounts, which stand where root stands on Linux.
bool is_system_owner(PSID sid) {
    return is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid);
}

bool is_this_user(PSID sid) {
    const PSID me = process_user();
    if (!sid) return false;
    if (me && EqualSid(sid, me)) return true;
    // An elevated administrator's files belong to the Administrators group.
    BOOL member = FALSE;
    return is_well_known(sid, WinBuiltinAdministratorsSid) &&
           CheckTokenMembership(nullptr, sid, &member) && member;
}

constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                               WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | DELETE;

// True when the access list lets someone other than the owner, the system or the
// administrators write to the object.
bool others_can_write(PACL dacl) {
    if (!dacl) return true;  // no list at all: everyone has every right
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* head = static_cast<ACE_HEADER*>(ace);
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!(allowed->Mask & kWriteRights)) continue;
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (is_this_user(sid) || is_system_owner(sid) || is_well_known(sid, WinCreatorOwnerSid) ||
            is_well_known(sid, WinCreatorOwnerRightsSid))
            continue;
        return true;
    }
    return false;
}

struct Security {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ~Security() {
        if (sd) LocalFree(sd);
    }
    bool read(HANDLE h) {
        return GetSecurityInfo(h, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS;
    }
    bool read(const char* path) {
        return GetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS;
    }
};

bool dir_writable_by_others(const char* dir) {
    Security s;
    return s.read(dir) && others_can_write(s.dacl);
}

}  // namespace

// ---- Start-up, names, settings ----

namespace {
// Standard output and standard error write what they are given, from the start of the program:
// messages and redirected output have the same bytes as on Linux (the console shows LF alone as
// a line end too).
__attribute__((constructor)) void binary_standard_streams() {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}
}  // namespace

const char* program_name() {
    static char name[MAX_PATH];
    if (!name[0]) {
        char path[MAX_PATH];
        const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
        if (n == 0 || n >= sizeof path) return "";
        const char* base = path;
        for (const char* p = path; *p; ++p)
            if (is_sep(*p)) base = p + 1;
        copy_cut(name, sizeof name, base);
        // Messages name the program as its user types it.
        const std::size_t len = std::strlen(name);
        if (len > 4 && _stricmp(name + len - 4, ".exe") == 0) name[len - 4] = 0;
    }
    return name;
}

int host_name(char* out, std::size_t cap) {
    static bool started = false;
    if (!started) {
        WSADATA data;
        started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    char buf[256];
    if (started && gethostname(buf, sizeof buf) == 0) {
        buf[sizeof buf - 1] = 0;
        copy_cut(out, cap, buf);
        return 0;
    }
    DWORD n = sizeof buf;
    if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) return -1;
    copy_cut(out, cap, buf);
    return 0;
}

bool is_shared_dir(const char* path) { return dir_writable_by_others(path); }

int make_dirs(const char* path, unsigned) {
    char buf[kPath];
    const std::size_t n = std::strlen(path);
    if (n == 0 || n >= sizeof buf) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buf, path, n + 1);
    // A drive ("C:") or a share ("\\host\share") is not made.
    std::size_t start = 1;
    if (n >= 2 && buf[1] == ':') start = 3;
    for (std::size_t i = start; i <= n; ++i) {
        if (!is_sep(buf[i]) && buf[i] != 0) continue;
        const char saved = buf[i];
        buf[i] = 0;
        if (!CreateDirectoryA(buf, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
            GetLastError() != ERROR_ACCESS_DENIED && !is_dir(buf))
            return fail_win32();
        buf[i] = saved;
    }
    if (!is_dir(path)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int process_id() { return static_cast<int>(GetCurrentProcessId()); }

void now(std::int64_t& secs, std::int32_t& millis) {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns units since 1601.
    const std::uint64_t t = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    const std::uint64_t since_1970 = t - 116444736000000000ULL;
    secs = static_cast<std::int64_t>(since_1970 / 10000000);
    millis = static_cast<std::int32_t>(since_1970 % 10000000 / 10000);
}

int put_env(char* assignment) {
    // _putenv removes a variable given "NAME=": an empty value is set through the system and
    // the C library's copy both, so that getenv sees it as set.
    const char* eq = std::strchr(assignment, '=');
    if (eq && eq[1] == 0) {
        const std::string name(assignment, static_cast<std::size_t>(eq - assignment));
        if (!SetEnvironmentVariableA(name.c_str(), "")) return fail_win32();
        return _putenv_s(name.c_str(), "") == 0 || std::getenv(name.c_str()) ? 0 : -1;
    }
    return _putenv(assignment) == 0 ? 0 : -1;
}

namespace {
int list_dir(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    std::string pattern = dir;
    if (pattern.empty()) pattern = ".";
    if (!is_sep(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAA found;
    const HANDLE h = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return 0;  // empty (a drive's root)
        return fail_win32();
    }
    do {
        if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0)
            continue;
        names.emplace_back(found.cFileName);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    sort_names(names);
    return 0;
}

// The path a directory handle stands for now (after renames too).
std::string handle_path(HANDLE h) {
    char buf[kPath];
    const DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof buf) return {};
    return std::string(buf, n);
}
}  // namespace

int read_dir_sorted(const std::string& path, std::vector<std::string>& names) {
    if (!is_dir(path.c_str())) {
        names.clear();
        errno = ENOENT;
        return -1;
    }
    return list_dir(path, names);
}

std::int64_t regular_file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return -1;
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
}

int change_dir(const char* path) { return SetCurrentDirectoryA(path) ? 0 : fail_win32(); }

bool is_absolute_path(const std::string& path) {
    // "C:\x"; "\\host\share" and "\x", from the root of the current drive, are not relative
    // to the working directory either.
    if (path.size() >= 3 && path[1] == ':' && is_sep(path[2])) return true;
    return !path.empty() && is_sep(path[0]);
}

std::string absolute_path(const std::string& path) {
    if (is_absolute_path(path)) return path;
    char buf[kPath];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
    if (n == 0 || n >= sizeof buf) return path;
    return std::string(buf, n);
}

LocalTime local_time(std::int64_t secs) {
    const __time64_t t = secs;
    struct tm tmv;
    std::memset(&tmv, 0, sizeof tmv);
    _localtime64_s(&tmv, &t);
    return {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

}  // namespace kel::platform

// ---- Recorder additions ----
namespace kel::platform {

bool is_dir(const char* path) {
    const DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Opens a directory as a C run-time descriptor; a reparse point (link, junction) at the last
// component is opened as itself, so the caller can refuse it.
int open_dir_fd(const char* path, const char** refusal) {
    const HANDLE h = CreateFileA(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | READ_CONTROL |
                                           FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_DIRECTORY) *refusal = "it is not a directory";
        return fail_win32();
    }
    BY_HANDLE_FILE_INFORMATION info;
    const char* why = nullptr;
    if (!file_info(h, info))
        why = "it cannot be examined";
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        why = "it is a symbolic link";
    else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        why = "it is not a directory";
    if (why) {
        *refusal = why;
        CloseHandle(h);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

}  // namespace

int open_private_dir(const char* path, unsigned mode, const char** refusal) {
    *refusal = nullptr;
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && make_dirs(path, mode) != 0) return -1;
    const int fd = open_dir_fd(path, refusal);
    if (fd < 0) return -1;
    Security s;
    if (!s.read(os_handle(fd)))
        *refusal = "its owner and access list cannot be read";
    else if (!is_this_user(s.owner))
        *refusal = "it belongs to another user";
    else if (others_can_write(s.dacl))
        *refusal = "other users can write to it";
    if (*refusal) {
        _close(fd);
        return -1;
    }
    return fd;
}

bool dir_removed(int dir) {
    FILE_STANDARD_INFO info;
    return GetFileInformationByHandleEx(os_handle(dir), FileStandardInfo, &info, sizeof info) &&
           info.DeletePending;
}

std::int64_t stream_file_size(std::FILE* f) {
    LARGE_INTEGER size;
    return GetFileSizeEx(os_handle(_fileno(f)), &size) ? size.QuadPart : -1;
}

bool stream_is_fd_file(std::FILE* f, int fd) { return same_file(_fileno(f), fd); }

long read_stream_file_at(std::FILE* f, std::uint64_t offset, void* out, std::size_t n) {
    const HANDLE h = os_handle(_fileno(f));
    // A positioned read moves the file pointer on Windows: the stream's is put back.
    LARGE_INTEGER zero{}, at{};
    if (!SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return fail_win32();
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    const bool ok = ReadFile(h, out, want, &got, &ov) || GetLastError() == ERROR_HANDLE_EOF;
    const DWORD err = GetLastError();
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    if (!ok) {
        errno = errno_of(err);
        return -1;
    }
    return static_cast<long>(got);
}

int cut_stream_file(std::FILE* f, std::uint64_t size) {
    return _chsize_s(_fileno(f), static_cast<__int64>(size)) == 0 ? 0 : -1;
}

void close_discarding(std::FILE* f) {
    // The buffer is emptied by making the stream unbuffered, which drops what it held.
    std::setvbuf(f, nullptr, _IONBF, 0);
    std::fclose(f);
}

namespace {

struct OpenAt {
    ACCESS_MASK access;
    ULONG disposition;
    bool directory_ok = false;
};

// A handle for name relative to the directory descriptor dir, no reparse point followed.
HANDLE nt_open_at(int dir, const char* name, const OpenAt& how) {
    if (!plain_name(name)) {
        errno = EINVAL;
        return INVALID_HANDLE_VALUE;
    }
    std::wstring wname = widen(name);
    UNICODE_STRING us;
    us.Buffer = wname.data();
    us.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &us, OBJ_CASE_INSENSITIVE, os_handle(dir), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = INVALID_HANDLE_VALUE;
    const ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                          (how.directory_ok ? 0 : FILE_NON_DIRECTORY_FILE);
    const NTSTATUS st = NtCreateFile(&h, how.access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attrs, &io,
                                     nullptr, FILE_ATTRIBUTE_NORMAL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     how.disposition, options, nullptr, 0);
    if (st < 0) {
        errno = errno_of(RtlNtStatusToDosError(st));
        if (static_cast<ULONG>(st) == 0xC0000035UL) errno = EEXIST;  // name collision
        if (static_cast<ULONG>(st) == 0xC00000BAUL) errno = EISDIR;  // file is a directory
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

int fd_of(HANDLE h, int flags) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_NOINHERIT);
    if (fd < 0) {
        CloseHandle(h);
        errno = EMFILE;
    }
    return fd;
}

// What a file met through a name in a run directory must be before it is written.
const char* unsafe_file(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_info(h, info)) return "it cannot be examined";
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "it is a symbolic link";
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ||
        GetFileType(h) != FILE_TYPE_DISK)
        return "it is not a regular file";
    Security s;
    if (s.read(h) && !is_this_user(s.owner)) return "it belongs to another user";
    if (info.nNumberOfLinks != 1) return "it has other hard links";
    return nullptr;
}

bool truncate_handle(HANDLE h) {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h);
}

}  // namespace

std::FILE* create_in_dir(int dir, const char* name, bool) {
    // Written in binary either way: a trace has the same bytes on every system.
    const HANDLE h = nt_open_at(dir, name, {GENERIC_READ | GENERIC_WRITE, FILE_OVERWRITE_IF});
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return stream_of(fd_of(h, _O_RDWR | _O_BINARY), "w+b");
}

}  // namespace kel::platform

// ---- Allocator additions ----
namespace kel::platform {

std::size_t allocation_granularity() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwAllocationGranularity ? si.dwAllocationGranularity : 65536;
}

unsigned long last_error() { return GetLastError(); }

void* vm_reserve_commit(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* vm_reserve(std::size_t bytes) {
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
}

int vm_commit(void* at, std::size_t bytes) {
    return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) ? 0 : fail_win32();
}

int vm_release(void* at, std::size_t bytes) {
    // Only a whole reservation can be released; a part of one (its tail) is decommitted, which
    // gives its memory back and keeps the address range reserved.
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(at, &mbi, sizeof mbi)) return fail_win32();
    if (mbi.AllocationBase == at) {
        // The whole reservation when bytes reach its end.
        std::size_t total = 0;
        auto* p = static_cast<char*>(at);
        while (VirtualQuery(p + total, &mbi, sizeof mbi) && mbi.AllocationBase == at)
            total += mbi.RegionSize;
        if (bytes >= total) return VirtualFree(at, 0, MEM_RELEASE) ? 0 : fail_win32();
    }
    return VirtualFree(at, bytes, MEM_DECOMMIT) ? 0 : fail_win32();
}

std::uint64_t vm_in_use() {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return 0;
    return ms.ullTotalVirtual - ms.ullAvailVirtual;
}

int vm_status(VmStatus& out) {
    MEMORYSTATUSEX ms;
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return fail_win32();
    out.total = ms.ullTotalVirtual;
    out.available = ms.ullAvailVirtual;
    return 0;
}

std::uint64_t private_bytes() {
    PROCESS_MEMORY_COUNTERS_EX pmc;
    pmc.cb = sizeof pmc;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(),
                                 reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        return 0;
    return pmc.PrivateUsage;
}

int current_dir(char* out, std::size_t cap) {
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(cap), out);
    return n > 0 && n < cap ? 0 : -1;
}

int open_append(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

int write_all(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const unsigned chunk = bytes > 0x40000000 ? 0x40000000u : static_cast<unsigned>(bytes);
        const int n = _write(fd, p, chunk);
        if (n < 0) return -1;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_fd(int fd) { return _close(fd); }

// A recursive lock on a slim lock: it needs no set-up, so it works before any constructor ran.
namespace {
SRWLOCK serial_srw = SRWLOCK_INIT;
std::atomic<DWORD> serial_owner{0};
unsigned serial_depth = 0;
}  // namespace

void serial_lock() {
    const DWORD me = GetCurrentThreadId();
    if (serial_owner.load(std::memory_order_relaxed) == me) {
        ++serial_depth;
        return;
    }
    AcquireSRWLockExclusive(&serial_srw);
    serial_owner.store(me, std::memory_order_relaxed);
    serial_depth = 1;
}

void serial_unlock() {
    if (--serial_depth > 0) return;
    serial_owner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&serial_srw);
}

void serial_reset_after_fork() {
    // Windows has no fork; a lock as new is what the contract asks all the same.
    serial_srw = SRWLOCK_INIT;
    serial_owner.store(0, std::memory_order_relaxed);
    serial_depth = 0;
}

bool serial_try_lock() {
    const DWORD me = GetCurrentThreadId();
    if (serial_owner.load(std::memory_order_relaxed) == me) {
        ++serial_depth;
        return true;
    }
    if (!TryAcquireSRWLockExclusive(&serial_srw)) return false;
    serial_owner.store(me, std::memory_order_relaxed);
    serial_depth = 1;
    return true;
}

void on_termination_signals(void (*handler)(int)) {
    // Ctrl+C and Ctrl+Break at the console; SIGTERM only when raised in the process.
    for (const int sig : {SIGINT, SIGTERM, SIGBREAK}) std::signal(sig, handler);
}

void end_by_signal(int sig) {
    std::fflush(nullptr);
    // The status a console program interrupted by Ctrl+C ends with.
    if (sig == SIGINT || sig == SIGBREAK) ExitProcess(0xC000013AUL);
    std::_Exit(128 + sig);
}

namespace {

// One argument quoted as the C run time's command-line parser reads it back.
void quote_arg(const std::string& a, std::string& out) {
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
        out += a;
        return;
    }
    out += '"';
    for (std::size_t i = 0;; ++i) {
        std::size_t slashes = 0;
        while (i < a.size() && a[i] == '\\') {
            ++i;
            ++slashes;
        }
        if (i == a.size()) {
            out.append(slashes * 2, '\\');
            break;
        }
        if (a[i] == '"')
            out.append(slashes * 2 + 1, '\\');
        else
            out.append(slashes, '\\');
        out += a[i];
    }
    out += '"';
}

// The environment block for a child: this process's, less the unset names, plus the settings.
std::string child_environment(const std::vector<std::string>& set,
                              const std::vector<std::string>& unset) {
    std::vector<std::string> vars;
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* p = block; *p; p += std::strlen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsA(block);
    }
    auto name_of = [](const std::string& v) {
        // Entries such as "=C:=C:\dir" start with '=': the name runs to the second one.
        const std::size_t eq = v.find('=', 1);
        return v.substr(0, eq);
    };
    auto drop = [&](const std::string& name) {
        vars.erase(std::remove_if(vars.begin(), vars.end(),
                                  [&](const std::string& v) {
                                      return _stricmp(name_of(v).c_str(), name.c_str()) == 0;
                                  }),
                   vars.end());
    };
    for (const std::string& name : unset) drop(name);
    for (const std::string& s : set) {
        drop(name_of(s));
        vars.push_back(s);
    }
    std::sort(vars.begin(), vars.end(), [&](const std::string& a, const std::string& b) {
        return _stricmp(name_of(a).c_str(), name_of(b).c_str()) < 0;
    });
    std::string block;
    for (const std::string& v : vars) {
        block += v;
        block += '\0';
    }
    block += '\0';
    return block;
}

}  // namespace

int run_program_output(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                       const std::vector<std::string>& unset, int out_fd, int* status,
                       int* signal) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string cmdline;
    for (const std::string& a : argv) {
        if (!cmdline.empty()) cmdline += ' ';
        quote_arg(a, cmdline);
    }
    std::string env = child_environment(set, unset);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    HANDLE out = nullptr;
    if (out_fd >= 0) {
        if (!DuplicateHandle(GetCurrentProcess(), os_handle(out_fd), GetCurrentProcess(), &out, 0,
                             TRUE, DUPLICATE_SAME_ACCESS))
            return fail_win32();
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = out;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, out != nullptr, 0,
                                   env.data(), nullptr, &si, &pi);
    const DWORD err = GetLastError();
    if (out) CloseHandle(out);
    if (!ok) {
        errno = errno_of(err);
        return -1;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    *signal = code == 0xC000013AUL ? SIGINT : 0;
    *status = static_cast<int>(code);
    return 0;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

std::string executable_dir() {
    char path[kPath];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return {};
    std::string p(path, n);
    const std::size_t sep = p.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : p.substr(0, sep);
}

}  // namespace kel::platform

// ---- Progress display additions ----
namespace kel::platform {

bool is_terminal(int fd) {
    DWORD mode;
    return _isatty(fd) && GetConsoleMode(os_handle(fd), &mode);
}

int terminal_columns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(os_handle(fd), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace kel::platform

// ---- Run directory and file opening additions ----
namespace kel::platform {

int open_checked_dir(const char* path, const char** refusal) {
    *refusal = nullptr;
    const int fd = open_dir_fd(path, refusal);
    if (fd < 0) return -1;
    Security s;
    if (!s.read(os_handle(fd)))
        *refusal = "its owner and access list cannot be read";
    else if (!is_this_user(s.owner) && !is_system_owner(s.owner))
        *refusal = "it belongs to another user";
    else if (others_can_write(s.dacl))
        *refusal = "other users can write to it";
    if (*refusal) {
        _close(fd);
        return -1;
    }
    return fd;
}

int open_in_dir(int dir, const char* name, InDir how, const char** refusal) {
    *refusal = nullptr;
    OpenAt at{GENERIC_WRITE | READ_CONTROL, FILE_OPEN_IF};
    switch (how) {
        case InDir::create_new: at.disposition = FILE_CREATE; break;
        case InDir::rewrite: break;
        case InDir::append: break;
        case InDir::append_existing: at.disposition = FILE_OPEN; break;
    }
    if (!plain_name(name)) {
        *refusal = "its name holds a character Windows does not allow in file names";
        errno = EINVAL;
        return -1;
    }
    const HANDLE h = nt_open_at(dir, name, at);
    if (h == INVALID_HANDLE_VALUE) {
        if (errno == EISDIR) *refusal = "it is not a regular file";
        return -1;
    }
    if ((*refusal = unsafe_file(h)) != nullptr) {
        CloseHandle(h);
        return -1;
    }
    // Emptied only now: what the name led to has been checked.
    if (how == InDir::rewrite && !truncate_handle(h)) {
        const int err = errno_of(GetLastError());
        CloseHandle(h);
        errno = err;
        return -1;
    }
    const bool append = how == InDir::append || how == InDir::append_existing;
    return fd_of(h, _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
}

std::FILE* open_regular(int dir, const char* name, const char** refusal) {
    *refusal = nullptr;
    HANDLE h;
    if (dir >= 0) {
        h = nt_open_at(dir, name, {GENERIC_READ, FILE_OPEN});
        if (h == INVALID_HANDLE_VALUE) {
            if (errno == EISDIR) *refusal = "it is not a regular file";
            return nullptr;
        }
    } else {
        h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            fail_win32();
            return nullptr;
        }
    }
    BY_HANDLE_FILE_INFORMATION info;
    const char* why = nullptr;
    if (!file_info(h, info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        why = "it is not a regular file";
    else if (dir >= 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        why = "it is a symbolic link";
    if (why) {
        *refusal = why;
        CloseHandle(h);
        return nullptr;
    }
    return stream_of(fd_of(h, _O_RDONLY | _O_BINARY), "rb");
}

int read_dir_sorted_at(int dir, std::vector<std::string>& names) {
    names.clear();
    const std::string path = handle_path(os_handle(dir));
    if (path.empty()) return fail_win32();
    return list_dir(path, names);
}

int make_new_dir(const char* path, unsigned mode) {
    const std::string parent = parent_of(path);
    if (!is_dir(parent.c_str()) && make_dirs(parent.c_str(), mode) != 0) return -1;
    return CreateDirectoryA(path, nullptr) ? 0 : fail_win32();
}

bool same_file(int a, int b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    return file_info(os_handle(a), x) && file_info(os_handle(b), y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

bool in_dir_writable_by_others(const char* path) {
    return dir_writable_by_others(parent_of(path).c_str());
}

bool is_link_in_shared_dir(const char* path) {
    const DWORD a = GetFileAttributesA(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) &&
           in_dir_writable_by_others(path);
}

int open_output_file(const char* path, const char** refusal) {
    *refusal = nullptr;
    const bool shared = in_dir_writable_by_others(path);
    const DWORD flags = shared ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
    const HANDLE h = CreateFileA(path, GENERIC_WRITE | READ_CONTROL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_win32();
    if (shared) {
        BY_HANDLE_FILE_INFORMATION info;
        Security s;
        if (file_info(h, info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            *refusal = "it is a symbolic link in a directory others can write to";
        else if (GetFileType(h) != FILE_TYPE_DISK || !s.read(h) || !is_this_user(s.owner))
            *refusal = "it is another user's file in a directory others can write to";
        if (*refusal) {
            CloseHandle(h);
            return -1;
        }
    }
    if (GetFileType(h) == FILE_TYPE_DISK && !truncate_handle(h)) {
        const int err = errno_of(GetLastError());
        CloseHandle(h);
        errno = err;
        return -1;
    }
    return fd_of(h, _O_WRONLY | _O_BINARY);
}

}  // namespace kel::platform

// ---- Recorder descriptor additions ----
namespace kel::platform {

// Windows gives out the lowest free number as Linux does, but a program there does not dup2 over
// numbers it did not open: the descriptors stay where they are.
int move_fd_high(int fd) { return fd; }
std::FILE* move_stream_high(std::FILE* f) { return f; }

int fd_identity(int fd, FileIdentity& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!file_info(os_handle(fd), info)) return -1;
    out.device = info.dwVolumeSerialNumber;
    out.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return 0;
}

int stream_identity(std::FILE* f, FileIdentity& out) { return fd_identity(_fileno(f), out); }

bool fd_is_file(int fd, const FileIdentity& id) {
    FileIdentity now;
    return fd >= 0 && fd_identity(fd, now) == 0 && now.device == id.device && now.inode == id.inode;
}

bool stream_is_file(std::FILE* f, const FileIdentity& id) {
    return f && fd_is_file(_fileno(f), id);
}

int stream_fd(std::FILE* f) { return _fileno(f); }

std::size_t stream_pending(std::FILE* f) {
    // The C run time keeps no count of unwritten bytes it will tell: the stream's position
    // against the file's end, for a stream that writes at its end.
    const __int64 pos = _ftelli64(f);
    const std::int64_t size = stream_file_size(f);
    return pos > size && size >= 0 ? static_cast<std::size_t>(pos - size) : 0;
}

void forget_stream(std::FILE* f) {
    // The descriptor's number may be another file's by now: the stream's buffer is dropped and
    // the stream closed over a copy of a harmless descriptor put in its place.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const int fd = _fileno(f);
    const int null_fd = _open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (null_fd < 0) return;  // the stream is left open rather than close another's file
    const int saved = _dup(fd);
    _dup2(null_fd, fd);
    _close(null_fd);
    std::fclose(f);
    if (saved >= 0) {
        _dup2(saved, fd);
        _close(saved);
    }
}

std::FILE* reopen_in_dir(int dir, const char* name, const FileIdentity& id) {
    const HANDLE h = nt_open_at(dir, name, {GENERIC_READ | GENERIC_WRITE, FILE_OPEN});
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = fd_of(h, _O_RDWR | _O_BINARY);
    if (fd < 0) return nullptr;
    if (!fd_is_file(fd, id)) {
        _close(fd);
        return nullptr;
    }
    return stream_of(fd, "r+b");
}

}  // namespace kel::platform

// ---- Import script additions ----
namespace kel::platform {

bool remove_in_dir(int dir, const char* name) {
    const HANDLE h = nt_open_at(dir, name, {DELETE, FILE_OPEN});
    if (h == INVALID_HANDLE_VALUE) return errno == ENOENT;
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    const bool ok = SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) errno = errno_of(err);
    return ok;
}

}  // namespace kel::platform

// ---- End of a traced program ----
#include <tlhelp32.h>

namespace kel::platform {

int thread_count() {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    const DWORD me = GetCurrentProcessId();
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == me) ++n;
    CloseHandle(snap);
    return n;
}

// The C run time on Windows keeps nothing it would free on request.
void free_libc_buffers() {}

}  // namespace kel::platform

// ---- Process life additions ----
namespace kel::platform {

std::FILE* create_new_in_dir(int dir, const char* name, bool) {
    const HANDLE h = nt_open_at(dir, name, {GENERIC_READ | GENERIC_WRITE, FILE_CREATE});
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return stream_of(fd_of(h, _O_RDWR | _O_BINARY), "w+b");
}

int seek_stream(std::FILE* f, std::uint64_t at) {
    return _fseeki64(f, static_cast<__int64>(at), SEEK_SET) == 0 ? 0 : -1;
}

}  // namespace kel::platform

// ---- Record buffer file additions ----
namespace kel::platform {

int create_file_in_dir(int dir, const char* name) {
    const HANDLE h =
        nt_open_at(dir, name, {GENERIC_READ | GENERIC_WRITE | READ_CONTROL, FILE_OPEN_IF});
    if (h == INVALID_HANDLE_VALUE) return -1;
    // Emptied only once what the name led to has been checked, as open_in_dir does.
    if (unsafe_file(h) != nullptr) {
        CloseHandle(h);
        errno = EPERM;
        return -1;
    }
    if (!truncate_handle(h)) {
        const int err = errno_of(GetLastError());
        CloseHandle(h);
        errno = err;
        return -1;
    }
    return fd_of(h, _O_RDWR | _O_BINARY);
}

int cut_file(int fd, std::uint64_t size) {
    // Leaves the descriptor's position alone, as ftruncate does.
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(os_handle(fd), FileEndOfFileInfo, &info, sizeof info)
               ? 0
               : fail_win32();
}

void* map_file(int fd, std::size_t bytes) {
    const std::uint64_t size = bytes;
    const HANDLE m = CreateFileMappingW(os_handle(fd), nullptr, PAGE_READWRITE,
                                        static_cast<DWORD>(size >> 32),
                                        static_cast<DWORD>(size & 0xffffffffu), nullptr);
    if (!m) {
        fail_win32();
        return nullptr;
    }
    void* at = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes);
    const DWORD err = GetLastError();
    // The view keeps the mapping alive.
    CloseHandle(m);
    if (!at) errno = errno_of(err);
    return at;
}

int unmap_file(void* at, std::size_t) { return UnmapViewOfFile(at) ? 0 : fail_win32(); }

// No fork on Windows: no child ever needs it.
int at_fork_child(void (*)()) { return 0; }

}  // namespace kel::platform

// ---- The one-thread flag ----
// The loader calls this for every thread that starts, before its own code runs: from the first
// one on, the process has more than one thread for good.
namespace {
void NTAPI kel_thread_callback(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH)
        kel::platform::one_thread.store(false, std::memory_order_relaxed);
}
}  // namespace

// The C run time's start-up code lists every callback placed in these sections in the image's
// TLS directory.
extern "C" __attribute__((section(".CRT$XLK"), used)) const PIMAGE_TLS_CALLBACK kel_tls_callback =
    kel_thread_callback;

// ---- Portability additions ----
namespace kel::platform {

int format_v(char* out, std::size_t cap, const char* format, std::va_list args) {
    // The C library here writes %p as 16 upper-case digits.
    return backend::format_v_own_pointers(out, cap, format, args);
}

}  // namespace kel::platform

// ---- Descriptor handed to a program additions ----
namespace kel::platform {

// Only kel-run hands descriptors on, and it is not built here.
int run_program_sharing(const std::vector<std::string>&, int, int*, int*) {
    errno = ENOSYS;
    return -1;
}

std::string descriptor_name(int) { return {}; }

}  // namespace kel::platform
