// The host on Windows: the Host interface over the Win32 calls, one
// translation of GetLastError() into the layer's errors.
//
// Names: the programs hold names as bytes, as DOS did; they become the
// UTF-16 names of Windows through code page 437, the code page of the DOS
// systems the league's files come from, and back. A name on disk that code
// page cannot spell is passed over in listings (no DOS program could have
// made it or could open it).
//
// Sharing: files are opened with read, write and delete sharing, so that
// neither the game nor the network software nor a second run is shut out
// (and a file may be renamed or removed while it is open), except where
// the caller asks to keep others out (Open::AppendExclusive: deny read,
// write and delete, as the network software's own writers do, so that it
// can neither read a packet being appended nor remove the file under it;
// such a file is renamed through its handle, rename_open()). Locks are a byte far
// past any data, so they keep apart the programs that take them and no
// reader of the data.
#include "host/host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Not in every SDK's headers.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#endif

namespace host {

namespace {

// The code page names are spelled in (see above).
const UINT NAME_CODE_PAGE = 437;

// How long a rename or a removal that meets a sharing violation is tried
// again: virus scanners and indexers open new files for a moment.
enum { SHARING_RETRY_MS = 1000, SHARING_POLL_MS = 50 };

// Where locks are taken: one byte at 2^62, far past any data.
const DWORD LOCK_OFFSET_HIGH = 0x40000000;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
const int64_t EPOCH_DIFFERENCE = 116444736000000000LL;

Status from_win32(DWORD e)
{
    Error err;
    switch (e) {
    case ERROR_SUCCESS:
        return Status{};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:
    case ERROR_DELETE_PENDING: // going: as good as gone
        err = Error::NotFound;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        err = Error::Access;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
        err = Error::NoSpace;
        break;
    case ERROR_FILE_TOO_LARGE:
        err = Error::TooBig;
        break;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED:
        err = Error::Io;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
        err = Error::Exists;
        break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_NEGATIVE_SEEK:
        err = Error::Invalid;
        break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        err = Error::Busy;
        break;
    default:
        err = Error::Other;
        break;
    }
    return Status{err, static_cast<int>(e)};
}

Status last_error()
{
    return from_win32(GetLastError());
}

// `name` in UTF-16 through the code page; false when it cannot be.
bool widen(const std::string &name, std::wstring *out)
{
    out->clear();
    if (name.empty())
        return true;
    int n = MultiByteToWideChar(NAME_CODE_PAGE, MB_ERR_INVALID_CHARS, name.data(),
                                static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0)
        return false;
    out->resize(static_cast<size_t>(n));
    return MultiByteToWideChar(NAME_CODE_PAGE, MB_ERR_INVALID_CHARS, name.data(),
                               static_cast<int>(name.size()), &(*out)[0], n) == n;
}

// A UTF-16 name in the code page; false when the code page cannot spell it.
bool narrow(const wchar_t *name, std::string *out)
{
    out->clear();
    int len = static_cast<int>(wcslen(name));
    if (len == 0)
        return true;
    BOOL lossy = FALSE;
    int n = WideCharToMultiByte(NAME_CODE_PAGE, WC_NO_BEST_FIT_CHARS, name, len, nullptr, 0,
                                nullptr, &lossy);
    if (n <= 0 || lossy)
        return false;
    out->resize(static_cast<size_t>(n));
    n = WideCharToMultiByte(NAME_CODE_PAGE, WC_NO_BEST_FIT_CHARS, name, len, &(*out)[0], n, nullptr,
                            &lossy);
    return n > 0 && !lossy;
}

// A path for the Win32 calls: the current directory for "".
bool path_of(const std::string &path, std::wstring *out)
{
    return widen(path.empty() ? std::string(".") : path, out);
}

int64_t ns_of(const LARGE_INTEGER &t)
{
    return (static_cast<int64_t>(t.QuadPart) - EPOCH_DIFFERENCE) * 100;
}

int64_t ns_of(const FILETIME &t)
{
    LARGE_INTEGER l;
    l.LowPart = t.dwLowDateTime;
    l.HighPart = static_cast<LONG>(t.dwHighDateTime);
    return ns_of(l);
}

class WinFile : public File {
  public:
    WinFile(HANDLE handle, bool appends) : h(handle), append(appends) {}
    HANDLE h;
    bool append;
    bool locked = false;
};

class WinDir : public Dir {
  public:
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
    bool pending = false; // `data` holds a name not yet handed out
};

HANDLE handle_of(File *f)
{
    return static_cast<WinFile *>(f)->h;
}

// What Windows knows of an open handle.
Status info_of(HANDLE h, Info *out)
{
    DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        *out = Info{}; // a device (NUL, CON, COM1) or a pipe
        out->kind = Kind::Other;
        return Status{};
    }
    BY_HANDLE_FILE_INFORMATION bhi;
    if (!GetFileInformationByHandle(h, &bhi))
        return last_error();
    if (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        out->kind = Kind::Directory;
    else if (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        out->kind = Kind::Link;
    else
        out->kind = Kind::File;
    out->size = (static_cast<int64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
    out->read_only = out->kind == Kind::File && (bhi.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
    out->hidden = (bhi.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    out->id.a = bhi.dwVolumeSerialNumber;
    out->id.b = (static_cast<uint64_t>(bhi.nFileIndexHigh) << 32) | bhi.nFileIndexLow;
    out->links = bhi.nNumberOfLinks;
    FILE_STANDARD_INFO standard;
    if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        out->links = 0; // removed; the name goes with the last handle
    out->mtime_ns = ns_of(bhi.ftLastWriteTime);
    // The change time covers renames and attribute changes as POSIX's does.
    FILE_BASIC_INFO basic;
    if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        out->ctime_ns = ns_of(basic.ChangeTime);
    else
        out->ctime_ns = out->mtime_ns;
    return Status{};
}

// The attributes of a name, or INVALID_FILE_ATTRIBUTES.
DWORD attributes_of(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str());
}

// Runs `call` again for a while as long as it fails with a sharing
// violation; the last failure stays in GetLastError().
template <typename Call> bool retrying_sharing(Call call)
{
    for (int waited = 0;; waited += SHARING_POLL_MS) {
        if (call())
            return true;
        if (GetLastError() != ERROR_SHARING_VIOLATION || waited >= SHARING_RETRY_MS)
            return false;
        Sleep(SHARING_POLL_MS);
    }
}

// Whether an open handle is an ordinary file itself: no directory, and no
// reparse point opened as itself.
// No directory or reparse point; with `one_name`, no hard link either (its
// bytes are another name's too).
bool plain_file(HANDLE h, bool one_name)
{
    BY_HANDLE_FILE_INFORMATION bhi;
    if (!GetFileInformationByHandle(h, &bhi))
        return false;
    if (one_name && bhi.nNumberOfLinks > 1)
        return false;
    return (bhi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// How each Open mode opens, in its order. All but AppendExclusive share
// everything; Truncate opens with OPEN_ALWAYS and is emptied after
// (CREATE_ALWAYS refuses a hidden file and takes its attributes away);
// AppendExclusive shares nothing and takes DELETE for rename_open().
struct OpenWay {
    DWORD access, share, disposition;
};
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD READ_WRITE = GENERIC_READ | GENERIC_WRITE;
constexpr OpenWay OPEN_WAYS[] = {
    {GENERIC_READ, SHARE_ALL, OPEN_EXISTING}, // Read
    {READ_WRITE, SHARE_ALL, OPEN_ALWAYS},     // Append
    {READ_WRITE, SHARE_ALL, OPEN_ALWAYS},     // Truncate
    {READ_WRITE, SHARE_ALL, CREATE_NEW},      // CreateNew
    {READ_WRITE, SHARE_ALL, OPEN_ALWAYS},     // Update
    {READ_WRITE | DELETE, 0, OPEN_ALWAYS},    // AppendExclusive
};
static_assert(sizeof OPEN_WAYS / sizeof OPEN_WAYS[0] ==
                  static_cast<size_t>(Open::AppendExclusive) + 1,
              "one row per mode");

class WindowsHost : public Host {
  public:
    Status open(const std::string &path, Open mode, File **out) override
    {
        return open_file(path, mode, false, out);
    }

    Status open_own(const std::string &path, Open mode, File **out) override
    {
        return open_file(path, mode, true, out);
    }

    Status read(File *f, void *buf, size_t n, size_t *got) override
    {
        char *p = static_cast<char *>(buf);
        *got = 0;
        while (*got < n) {
            DWORD want = static_cast<DWORD>(std::min<size_t>(n - *got, 1u << 30));
            DWORD r = 0;
            if (!ReadFile(handle_of(f), p + *got, want, &r, nullptr))
                return last_error();
            if (r == 0)
                break;
            *got += r;
        }
        return Status{};
    }

    Status write(File *f, const void *buf, size_t n) override
    {
        WinFile *wf = static_cast<WinFile *>(f);
        const char *p = static_cast<const char *>(buf);
        while (n > 0) {
            DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
            DWORD w = 0;
            BOOL ok;
            if (wf->append) {
                // Both offsets all ones: at the end as it is at this write,
                // whoever else appends.
                OVERLAPPED at = {};
                at.Offset = 0xFFFFFFFF;
                at.OffsetHigh = 0xFFFFFFFF;
                ok = WriteFile(wf->h, p, want, &w, &at);
            } else {
                ok = WriteFile(wf->h, p, want, &w, nullptr);
            }
            if (!ok)
                return last_error();
            if (w == 0)
                return Status::of(Error::NoSpace);
            p += w;
            n -= w;
        }
        return Status{};
    }

    Status write_at(File *f, int64_t offset, const void *buf, size_t n) override
    {
        WinFile *wf = static_cast<WinFile *>(f);
        if (!wf->append)
            return Status::of(Error::Invalid);
        const char *p = static_cast<const char *>(buf);
        while (n > 0) {
            DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), w = 0;
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
            if (!WriteFile(wf->h, p, want, &w, &at))
                return last_error();
            if (w == 0)
                return Status::of(Error::NoSpace);
            p += w;
            n -= w;
            offset += w;
        }
        return Status{};
    }

    Status seek(File *f, int64_t offset) override
    {
        LARGE_INTEGER to;
        to.QuadPart = offset;
        if (!SetFilePointerEx(handle_of(f), to, nullptr, FILE_BEGIN))
            return last_error();
        return Status{};
    }

    Status info(File *f, Info *out) override { return info_of(handle_of(f), out); }

    Status truncate(File *f, int64_t length) override
    {
        Status s = seek(f, length);
        if (!s.ok())
            return s;
        if (!SetEndOfFile(handle_of(f)))
            return last_error();
        return Status{};
    }

    Status sync(File *f) override
    {
        if (!FlushFileBuffers(handle_of(f)))
            return last_error();
        return Status{};
    }

    Status lock(File *f) override
    {
        WinFile *wf = static_cast<WinFile *>(f);
        OVERLAPPED at = {};
        at.OffsetHigh = LOCK_OFFSET_HIGH;
        if (!LockFileEx(wf->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
            DWORD e = GetLastError();
            return e == ERROR_IO_PENDING ? Status::of(Error::Busy, static_cast<int>(e))
                                         : from_win32(e);
        }
        wf->locked = true;
        return Status{};
    }

    Status unlock(File *f) override
    {
        WinFile *wf = static_cast<WinFile *>(f);
        if (!wf->locked)
            return Status{};
        OVERLAPPED at = {};
        at.OffsetHigh = LOCK_OFFSET_HIGH;
        wf->locked = false;
        if (!UnlockFileEx(wf->h, 0, 1, 0, &at))
            return last_error();
        return Status{};
    }

    Status close(File *f) override
    {
        // Let go of the lock first: Windows frees the locks of a closed
        // handle only when it gets round to it.
        (void)unlock(f);                      // a handle that held no lock answers an error here
        const std::unique_ptr<File> owned(f); // the handle goes either way
        if (!CloseHandle(handle_of(f)))
            return last_error();
        return Status{};
    }

    Status set_hidden(File *f, bool hidden) override
    {
        FILE_BASIC_INFO basic;
        if (!GetFileInformationByHandleEx(handle_of(f), FileBasicInfo, &basic, sizeof basic))
            return last_error();
        DWORD attrs = basic.FileAttributes;
        attrs = hidden ? (attrs | FILE_ATTRIBUTE_HIDDEN) : (attrs & ~DWORD(FILE_ATTRIBUTE_HIDDEN));
        if (attrs == 0)
            attrs = FILE_ATTRIBUTE_NORMAL;
        if (attrs == basic.FileAttributes)
            return Status{};
        // Times of 0 are left as they are.
        FILE_BASIC_INFO change = {};
        change.FileAttributes = attrs;
        if (!SetFileInformationByHandle(handle_of(f), FileBasicInfo, &change, sizeof change))
            return last_error();
        return Status{};
    }

    Status info(const std::string &path, bool follow, Info *out) override
    {
        std::wstring w;
        if (!path_of(path, &w))
            return Status::of(Error::NotFound);
        // Attributes only: no access to the data, so a file opened by
        // another program without sharing is still seen.
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return last_error();
        Status s = info_of(h, out);
        CloseHandle(h);
        return s;
    }

    Status open_dir(const std::string &path, Dir **out) override
    {
        *out = nullptr;
        std::wstring w;
        if (!path_of(path, &w))
            return Status::of(Error::NotFound);
        if (!w.empty() && w.back() != L'\\' && w.back() != L'/' && w.back() != L':')
            w += L'\\';
        // Every name: the DOS layer filters them. A DOS pattern here would
        // also match the short names Windows makes for long ones.
        w += L'*';
        auto d = std::make_unique<WinDir>();
        d->find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &d->data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (d->find == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND) // an empty root: no name at all
                return Status::of(Error::NotFound);
            return from_win32(e);
        }
        d->pending = true;
        *out = d.release(); // close_dir() takes it back
        return Status{};
    }

    Status next_name(Dir *dir, std::string *name, bool *end) override
    {
        WinDir *d = static_cast<WinDir *>(dir);
        for (;;) {
            if (!d->pending) {
                if (!FindNextFileW(d->find, &d->data)) {
                    *end = true;
                    DWORD e = GetLastError();
                    return e == ERROR_NO_MORE_FILES ? Status{} : from_win32(e);
                }
            }
            d->pending = false;
            const wchar_t *n = d->data.cFileName;
            if (wcscmp(n, L".") == 0 || wcscmp(n, L"..") == 0)
                continue;
            if (!narrow(n, name))
                continue; // no name of this code page: no DOS program's
            *end = false;
            return Status{};
        }
    }

    void close_dir(Dir *dir) override
    {
        const std::unique_ptr<Dir> owned(dir);
        FindClose(static_cast<WinDir *>(dir)->find);
    }

    Status remove(const std::string &path) override
    {
        std::wstring w;
        if (!widen(path, &w))
            return Status::of(Error::NotFound);
        if (!retrying_sharing([&] { return DeleteFileW(w.c_str()) != 0; }))
            return last_error();
        return Status{};
    }

    Status rename(const std::string &from, const std::string &to) override
    {
        std::wstring wf, wt;
        if (!widen(from, &wf) || !widen(to, &wt))
            return Status::of(Error::NotFound);
        // Never over a read-only file, as DOS could not open one for writing
        // (some Windows versions replace it all the same).
        DWORD attrs = attributes_of(wt);
        if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
            !(attrs & FILE_ATTRIBUTE_DIRECTORY))
            return Status::of(Error::Access);
        if (!retrying_sharing([&] {
                return MoveFileExW(wf.c_str(), wt.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            }))
            return last_error();
        return Status{};
    }

    Status rename_open(File *f, const std::string &from, const std::string &to) override
    {
        (void)from;
        std::wstring wt;
        if (!widen(to, &wt))
            return Status::of(Error::NotFound);
        DWORD need = GetFullPathNameW(wt.c_str(), 0, nullptr, nullptr);
        if (need == 0)
            return last_error();
        std::vector<wchar_t> full(need);
        DWORD len = GetFullPathNameW(wt.c_str(), need, full.data(), nullptr);
        if (len == 0 || len >= need)
            return last_error();
        // FILE_RENAME_INFO ends in the name, as long as it is.
        std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + len * sizeof(wchar_t));
        FILE_RENAME_INFO *info = reinterpret_cast<FILE_RENAME_INFO *>(buf.data());
        info->ReplaceIfExists = TRUE; // as rename() replaces
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(len * sizeof(wchar_t));
        std::copy(full.data(), full.data() + len + 1, info->FileName);
        if (!SetFileInformationByHandle(handle_of(f), FileRenameInfo, info,
                                        static_cast<DWORD>(buf.size())))
            return last_error();
        return Status{};
    }

    Status sync_dir(const std::string &path) override
    {
        // Names are made durable by the file system's journal; renames are
        // written through. A directory that can be flushed is flushed too;
        // one whose file system refuses that (most do) is not an error.
        std::wstring w;
        if (!path_of(path, &w))
            return Status::of(Error::NotFound);
        HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Status s = last_error();
            DWORD attrs = attributes_of(w);
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
                return Status{}; // there, but not to be opened for flushing
            return s;
        }
        FlushFileBuffers(h);
        CloseHandle(h);
        return Status{};
    }

    Status sync_all(const std::vector<std::string> &files,
                    const std::vector<std::string> &dirs) override
    {
        // FlushFileBuffers needs a handle that may write.
        for (const std::string &path : files) {
            std::wstring w;
            if (!widen(path, &w))
                continue;
            HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                Status s = last_error();
                if (s.not_found())
                    continue; // taken whole by whoever removed it
                return s;
            }
            BOOL ok = FlushFileBuffers(h);
            Status s = ok ? Status{} : last_error();
            CloseHandle(h);
            if (!s.ok())
                return s;
        }
        for (const std::string &d : dirs) {
            Status s = sync_dir(d);
            if (!s.ok())
                return s;
        }
        return Status{};
    }

    char separator() const override { return '\\'; }
    bool has_drives() const override { return true; }
    bool names_ignore_case() const override { return true; }
    long process_id() override { return static_cast<long>(GetCurrentProcessId()); }
    void sleep_ms(int ms) override { Sleep(static_cast<DWORD>(ms)); }
    int64_t now() override { return static_cast<int64_t>(std::time(nullptr)); }

    void local_time(int64_t t, CalendarTime *out) override
    {
        LARGE_INTEGER l;
        l.QuadPart = t * 10000000LL + EPOCH_DIFFERENCE;
        FILETIME ft;
        ft.dwLowDateTime = l.LowPart;
        ft.dwHighDateTime = static_cast<DWORD>(l.HighPart);
        SYSTEMTIME utc, local;
        if (!FileTimeToSystemTime(&ft, &utc) ||
            !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
            GetLocalTime(&local);
        out->year = local.wYear;
        out->month = local.wMonth;
        out->mday = local.wDay;
        out->wday = local.wDayOfWeek;
        out->hour = local.wHour;
        out->min = local.wMinute;
        out->sec = local.wSecond;
    }

    std::string describe(const Status &s) override
    {
        if (s.error == Error::Other && s.code != 0) {
            char code[48];
            std::snprintf(code, sizeof code, " (Windows error %d)", s.code);
            return std::string(error_text(s.error)) + code;
        }
        return error_text(s.error);
    }

  private:
    // open() and open_own() (`own`).
    Status open_file(const std::string &path, Open mode, bool own, File **out)
    {
        *out = nullptr;
        std::wstring w;
        if (!widen(path, &w))
            return Status::of(Error::NotFound);
        const OpenWay &way = OPEN_WAYS[static_cast<size_t>(mode)];
        DWORD access = way.access, share = way.share, disposition = way.disposition;
        // An own file's reparse point (a symbolic link, a junction) is
        // opened as itself, so that it is seen and refused below: a dangling
        // one never becomes a new file where it points.
        DWORD flags = FILE_ATTRIBUTE_NORMAL | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        HANDLE h = CreateFileW(w.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Status s = last_error();
            // A directory answers "access denied" to an open as a file.
            DWORD attrs = attributes_of(w);
            if (s.error == Error::Access && attrs != INVALID_FILE_ATTRIBUTES &&
                (attrs & FILE_ATTRIBUTE_DIRECTORY))
                return Status::of(Error::NotFile);
            return s;
        }
        // Devices (CON, NUL, COM1) and pipes are no files of ours.
        if (GetFileType(h) != FILE_TYPE_DISK) {
            CloseHandle(h);
            return Status::of(Error::NotFile);
        }
        if (own && !plain_file(h, mode == Open::Truncate || mode == Open::Update)) {
            CloseHandle(h);
            return Status::of(Error::NotFile);
        }
        auto f =
            std::make_unique<WinFile>(h, mode == Open::Append || mode == Open::AppendExclusive);
        if (mode == Open::Truncate) {
            Status s = truncate(f.get(), 0);
            if (!s.ok()) {
                (void)close(f.release()); // the failed emptying is the answer
                return s;
            }
        }
        *out = f.release(); // close() takes it back
        return Status{};
    }
};

} // namespace

Host &system_host()
{
    static WindowsHost h;
    return h;
}

void prepare_process()
{
    // A missing floppy or a failing disk is an error the programs report,
    // not a dialog box that waits for nobody on an unattended BBS.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

} // namespace host
