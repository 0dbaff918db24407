// CXmlDoc: reading and writing files (a save goes to a locked temporary file
// that replaces the file in one step).
#include "settings/xml_doc.h"
#include "settings/xml_internal.h"

#include "platform/gbk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velkor {

using namespace xmldetail;

namespace {

// Largest file LoadFile takes: offsets are 32-bit and the text may grow.
constexpr long long kMaxFileSize = 0x3FFFFFFF;

bool IsUtf8Name(const std::string& encoding)
{
    return encoding.empty() || (encoding.size() >= 5 && strncasecmp(encoding.c_str(), "UTF-8", 5) == 0);
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary files of a save are named "." + the file's name + "." + six letters
// or digits (mkstemp's), in the file's folder. A save holds an exclusive lock on
// its temporary file until it is renamed or removed, so a file of that name that
// can be locked belongs to no save in progress: its save was interrupted.
bool IsTemporaryName(std::string_view name, std::string_view base)
{
    if (name.size() != base.size() + 8 || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
        return false;
    for (char c : name.substr(base.size() + 2))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

// Removes the temporary files of earlier saves of `base` that were interrupted
// (a killed process, a crash): regular files of ours that no save holds.
void SweepStaleTemporaries(const std::string& dir, const std::string& base)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    const int dirFd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (!IsTemporaryName(e->d_name, base))
            continue;
        const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            // Still the same file under that name (not renamed meanwhile by its save).
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            ::unlinkat(dirFd, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(d);
}

// The temporary file of one save: created for the owner only and locked; removed
// by every way out that does not rename it over the file.
struct TemporaryFile {
    std::string path;
    int fd = -1;
    bool linked = false;

    explicit TemporaryFile(std::string pattern) : path(std::move(pattern)) {}
    ~TemporaryFile() { Remove(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool Create()
    {
        const std::string pattern = path;
        for (int attempt = 0; attempt < 3; ++attempt) {
            path = pattern;
            fd = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd < 0)
                return false;
            linked = true;
            // A sweep of another save may have taken the file between its creation
            // and the lock; then it is no longer linked and a new one is made. (Where
            // the file system has no locks, sweeps cannot lock either and pass it by.)
            struct stat st {};
            if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink > 0)
                return true;
            linked = false;
            ::close(fd);
            fd = -1;
        }
        errno = EAGAIN;
        return false;
    }
    // The rename made it the file: nothing is left to remove. (Its text was
    // flushed before, so closing it has nothing left to report.)
    void Renamed()
    {
        linked = false;
        ::close(fd);
        fd = -1;
    }
    void Remove()
    {
        // Unlinked before the lock goes with the descriptor, so a sweep never
        // sees it unlocked.
        if (linked)
            ::unlink(path.c_str());
        linked = false;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Files

std::string CXmlDoc::DeclaredEncoding(const std::string& text)
{
    const std::size_t lt = gbk::find(text, '<');
    if (lt == std::string::npos || lt + 1 >= text.size() || text[lt + 1] != '?')
        return {};
    const std::size_t close = gbk::find(text, "?>", lt + 2);
    if (close == std::string::npos)
        return {};
    TokenCursor c;
    c.next = static_cast<int>(lt) + 2;
    c.end = static_cast<int>(close) + 2;
    if (!FindAttribute(text, c, "encoding") || c.right < c.left)
        return {};
    return DecodeText(std::string_view(text).substr(static_cast<std::size_t>(c.left),
                                                    static_cast<std::size_t>(c.right - c.left + 1)));
}

std::string CXmlDoc::SystemErrorText()
{
    std::string text = std::strerror(errno);
    const auto cut = text.find_first_of("\r\n");
    if (cut != std::string::npos)
        text.resize(cut);
    if (text.size() > 99)
        text.resize(99);
    return text;
}

bool CXmlDoc::LoadFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        m_result = SystemErrorText();
        return false;
    }
    std::string raw;
    bool ok = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ok = false;
    } else if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        ok = false;
    } else if (st.st_size > kMaxFileSize) {
        errno = EFBIG;
        ok = false;
    } else {
        raw.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        for (;;) {
            if (got == raw.size())
                raw.resize(got + 4096); // the file grew, or is not a regular file
            const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
            if (got > static_cast<std::size_t>(kMaxFileSize)) {
                errno = EFBIG;
                ok = false;
                break;
            }
        }
        raw.resize(got);
    }
    if (!ok) {
        // Read errors count as a file that cannot be opened: the document stays.
        m_result = SystemErrorText();
        ::close(fd);
        return false;
    }
    ::close(fd);

    const int size = static_cast<int>(raw.size());
    bool lost = false;
    if (const auto nul = raw.find('\0'); nul != std::string::npos)
        raw.resize(nul);
    if (IsAsciiText(raw)) {
        m_text = std::move(raw); // the same bytes in UTF-8 and GBK
    } else if (IsUtf8Name(DeclaredEncoding(raw))) {
        std::string_view utf8 = raw;
        // A byte-order mark is not text: it would come back as '?'.
        if (utf8.substr(0, 3) == "\xEF\xBB\xBF")
            utf8.remove_prefix(3);
        auto converted = gbk::fromUtf8(utf8);
        m_text = std::move(converted.text);
        lost = converted.lost;
    } else {
        m_text = std::move(raw);
    }
    m_result = Format("%s%d bytes%s", "", size, lost ? " (chars lost in conversion!)" : "");
    return ParseDocument();
}

bool CXmlDoc::SaveFile(const std::string& path)
{
    std::string converted;
    const std::string* out = &m_text;
    if (!m_text.empty() && !IsAsciiText(m_text) && IsUtf8Name(DeclaredEncoding(m_text))) {
        converted = gbk::toUtf8(m_text).text;
        out = &converted;
    }

    // The file is replaced in one step: the text goes to a temporary file in
    // the same folder (created for the owner only), which is then renamed over
    // the old file. A failure leaves the old file as it was.
    std::string target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            m_result = SystemErrorText();
            return false;
        }
        if (::access(target.c_str(), W_OK) != 0) {
            m_result = SystemErrorText();
            return false;
        }
    }
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    SweepStaleTemporaries(dir, base);
    TemporaryFile temp(Concat({dir, ".", base, ".XXXXXX"}));
    if (!temp.Create()) {
        m_result = SystemErrorText();
        return false;
    }
    // The lock is held through the rename (the descriptor closes after it).
    if (!WriteAll(temp.fd, out->data(), out->size()) || ::fsync(temp.fd) != 0 ||
        ::rename(temp.path.c_str(), target.c_str()) != 0) {
        const int error = errno;
        temp.Remove();
        errno = error;
        m_result = SystemErrorText();
        return false;
    }
    temp.Renamed();
    m_result = Format("%s%d bytes", "", static_cast<int>(out->size()));
    return true;
}

} // namespace velkor
