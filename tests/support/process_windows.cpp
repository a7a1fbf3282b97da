// Running a program on Windows: CreateProcessW with standard input from
// NUL and standard output into a scratch file that goes when the last
// handle to it closes. A file rather than a pipe: a pipe's reader waits
// for every process that inherited its writing end, and helpers that the
// system starts beside the program (under Wine, its services) may hold it
// long after the program has ended.
#include "process_run.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include <windows.h>

namespace th {

namespace {

// What kill() has TerminateProcess leave as the exit code: no program here
// ends with a code beyond 255 of its own.
const UINT KILLED_CODE = 0x100 | 9;
const uint64_t RUN_LIMIT_MS = 120000;

std::wstring wide(const std::string &s)
{
    if (s.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
    return w;
}

std::string narrow(const std::wstring &w)
{
    if (w.empty())
        return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr,
                        nullptr);
    return s;
}

// One argument as the C runtime's parser of a command line reads it back.
std::wstring quoted(const std::wstring &a)
{
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return a;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < a.size() && a[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == a.size()) {
            out.append(slashes * 2, L'\\');
            break;
        }
        if (a[i] == L'"')
            out.append(slashes * 2 + 1, L'\\');
        else
            out.append(slashes, L'\\');
        out += a[i];
    }
    return out + L"\"";
}

std::wstring upper(std::wstring s)
{
    for (wchar_t &c : s)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
}

// This process's environment with TZ=UTC unless `env` sets TZ, and `env`
// over it; names compared without regard to case, as Windows does.
std::wstring environment_block(const std::vector<std::string> &env)
{
    std::map<std::wstring, std::wstring> by_name; // upper-case name -> NAME=value
    std::vector<std::wstring> drives;             // "=C:=C:\..." entries, kept first
    if (wchar_t *block = GetEnvironmentStringsW()) {
        for (const wchar_t *p = block; *p; p += wcslen(p) + 1) {
            std::wstring e = p;
            if (e[0] == L'=')
                drives.push_back(e);
            else
                by_name[upper(e.substr(0, e.find(L'=')))] = e;
        }
        FreeEnvironmentStringsW(block);
    }
    by_name[L"TZ"] = L"TZ=UTC";
    for (const std::string &e : env) {
        std::wstring w = wide(e);
        by_name[upper(w.substr(0, w.find(L'=')))] = w;
    }
    std::wstring out;
    for (const std::wstring &d : drives)
        out += d + L'\0';
    for (const auto &e : by_name)
        out += e.second + L'\0';
    return out + L'\0';
}

HANDLE inheritable(HANDLE h)
{
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + " failed (Windows error " + std::to_string(GetLastError()) +
                             ")");
}

} // namespace

struct tm run_tm(time_t t)
{
    ULARGE_INTEGER u;
    u.QuadPart = static_cast<ULONGLONG>(t) * 10000000ULL + 116444736000000000ULL; // since 1601
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    SYSTEMTIME utc, local;
    struct tm tm {};
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
        return tm;
    tm.tm_year = local.wYear - 1900;
    tm.tm_mon = local.wMonth - 1;
    tm.tm_mday = local.wDay;
    tm.tm_wday = local.wDayOfWeek;
    tm.tm_hour = local.wHour;
    tm.tm_min = local.wMinute;
    tm.tm_sec = local.wSecond;
    return tm;
}

bool runs_in_utc()
{
    TIME_ZONE_INFORMATION z;
    DWORD r = GetTimeZoneInformation(&z);
    return r != TIME_ZONE_ID_INVALID && z.Bias == 0 &&
           (r == TIME_ZONE_ID_UNKNOWN || (z.StandardBias == 0 && z.DaylightBias == 0));
}

bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string console_text(const std::string &bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out += bytes[i];
    return out;
}

std::string native_path(const std::string &path)
{
    // A path from a build on Linux (the tests under Wine): the drive form
    // Wine gives it. Elsewhere only the separators change.
    if (!path.empty() && path[0] == '/') {
        using ToDos = WCHAR *(CDECL *)(const char *);
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        auto to_dos = reinterpret_cast<ToDos>(
            reinterpret_cast<void *>(GetProcAddress(kernel, "wine_get_dos_file_name")));
        if (to_dos) {
            if (WCHAR *dos = to_dos(path.c_str())) {
                std::string out = narrow(dos);
                HeapFree(GetProcessHeap(), 0, dos);
                return out;
            }
        }
    }
    std::string out = path;
    for (char &c : out)
        if (c == '/')
            c = '\\';
    return out;
}

Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env, int64_t fsize_limit)
{
    if (fsize_limit >= 0)
        throw std::runtime_error("Windows has no file-size limit to run a program under");
    std::wstring wexe = wide(native_path(exe));
    std::wstring line = quoted(wexe);
    for (const std::string &a : args)
        line += L" " + quoted(wide(a));
    std::wstring block = environment_block(env);
    std::wstring wcwd = wide(cwd);

    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"mot", 0, name))
        fail("a scratch file for standard output");
    HANDLE out = CreateFileW(
        name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        fail("creating the scratch file for standard output");
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);

    // Inheritable copies only for the moment of the start, so that one
    // child does not keep another's handles.
    HANDLE child_in = inheritable(in), child_out = inheritable(out),
           child_err = inheritable(GetStdHandle(STD_ERROR_HANDLE));
    if (!child_err)
        child_err = inheritable(in == INVALID_HANDLE_VALUE ? nullptr : in);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_err;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    // Wine under load now and then fails a start with an internal error
    // before the program runs: started again, with a word on standard error.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        started = CreateProcessW(wexe.c_str(), &line[0], nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT, &block[0], wcwd.c_str(), &si, &pi);
        error = GetLastError();
        if (started || error != ERROR_INTERNAL_ERROR)
            break;
        std::fprintf(stderr, "starting %s failed (Windows error %lu): started again\n", exe.c_str(),
                     static_cast<unsigned long>(error));
        Sleep(100);
    }
    for (HANDLE h : {child_in, child_out, child_err})
        if (h)
            CloseHandle(h);
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (!started) {
        CloseHandle(out);
        SetLastError(error);
        fail("starting " + exe + " in " + cwd);
    }
    CloseHandle(pi.hThread);
    Child c;
    c.process = pi.hProcess;
    c.out = out;
    c.started_ms = GetTickCount64();
    return c;
}

RunResult finish(Child &c)
{
    RunResult r;
    uint64_t spent = GetTickCount64() - c.started_ms;
    DWORD wait = spent >= RUN_LIMIT_MS ? 0 : static_cast<DWORD>(RUN_LIMIT_MS - spent);
    if (WaitForSingleObject(c.process, wait) == WAIT_TIMEOUT) {
        std::fprintf(stderr, "a run took more than two minutes and was ended\n");
        TerminateProcess(c.process, KILLED_CODE);
        WaitForSingleObject(c.process, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(c.process, &code);
    CloseHandle(c.process);
    c.process = nullptr;
    r.killed = code == KILLED_CODE;
    r.status = code <= 255 ? static_cast<int>(code) : -1;

    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(c.out, zero, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD got = 0;
    std::string bytes;
    while (ReadFile(c.out, buf, sizeof buf, &got, nullptr) && got > 0)
        bytes.append(buf, got);
    r.out = console_text(bytes);
    CloseHandle(c.out);
    c.out = nullptr;
    return r;
}

void kill(Child &c)
{
    if (c.process)
        TerminateProcess(c.process, KILLED_CODE);
}

RunResult run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
              const std::vector<std::string> &env, int64_t fsize_limit)
{
    Child c = start(exe, args, cwd, env, fsize_limit);
    return finish(c);
}

} // namespace th
