#include "platform/http.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velkor::http {

namespace {

// libcurl is loaded at the first request, not at the program's start: with
// its TLS, Kerberos, LDAP and SSH libraries it is some thirty libraries the
// login window need not wait for.
struct Curl {
    CURLcode (*globalInit)(long);
    CURL* (*init)();
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*perform)(CURL*);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    void (*cleanup)(CURL*);
    const char* (*strerror)(CURLcode);
    std::string error; // why it could not be loaded
};

template <class Fn> bool resolve(void* library, const char* name, Fn& fn)
{
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    return fn != nullptr;
}

const Curl& curlLibrary()
{
    static const Curl api = [] {
        Curl c{};
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            c.error = std::string("the HTTP library cannot be loaded: ") + (why ? why : "libcurl.so.4");
            return c;
        }
        if (!(resolve(library, "curl_global_init", c.globalInit) && resolve(library, "curl_easy_init", c.init) &&
              resolve(library, "curl_easy_setopt", c.setopt) && resolve(library, "curl_easy_perform", c.perform) &&
              resolve(library, "curl_easy_getinfo", c.getinfo) && resolve(library, "curl_easy_cleanup", c.cleanup) &&
              resolve(library, "curl_easy_strerror", c.strerror))) {
            c = Curl{};
            c.error = "the HTTP library lacks a function it should have";
            return c;
        }
        c.globalInit(CURL_GLOBAL_DEFAULT);
        return c;
    }();
    return api;
}

struct Transfer {
    std::string line;
    std::size_t maxLine = 0;
    bool complete = false; // LF seen or line cut at its limit: the rest is not wanted
    bool truncated = false;
    const std::atomic<bool>* cancel = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->complete)
        return 0;
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', n));
    std::size_t take = lf ? static_cast<std::size_t>(lf - data) : n;
    const std::size_t room = t->maxLine - std::min(t->maxLine, t->line.size());
    if (take > room) {
        take = room;
        t->truncated = true;
    }
    t->line.append(data, take);
    if (lf || t->truncated) {
        // Returning less than n makes libcurl stop the transfer (CURLE_WRITE_ERROR),
        // so the rest of a long reply is never downloaded.
        t->complete = true;
        return 0;
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    return t->cancel && t->cancel->load() ? 1 : 0;
}

long toMillis(std::chrono::milliseconds d)
{
    // 0 would mean "no time-out" to libcurl; keep at least 1 ms.
    return std::max<long>(1, static_cast<long>(d.count()));
}

} // namespace

std::string defaultUserAgent()
{
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    std::string name;
    if (n > 0) {
        path.resize(static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted))
            path.resize(path.size() - deleted.size());
        name = path.substr(path.find_last_of('/') + 1);
    } else {
        name = program_invocation_short_name;
    }
    const auto dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

Reply getFirstLine(const std::string& url, const Options& options)
{
    Reply reply;
    const Curl& api = curlLibrary();
    if (!api.init) {
        reply.error = api.error;
        return reply;
    }
    CURL* curl = api.init();
    if (!curl) {
        reply.error = "cannot create an HTTP handle";
        return reply;
    }

    Transfer t;
    t.maxLine = options.maxLineBytes;
    t.cancel = options.cancel;
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string agent = options.userAgent.empty() ? defaultUserAgent() : options.userAgent;

    api.setopt(curl, CURLOPT_URL, url.c_str());
    api.setopt(curl, CURLOPT_HTTPGET, 1L);
    api.setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    api.setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, toMillis(options.connectTimeout));
    api.setopt(curl, CURLOPT_TIMEOUT_MS, toMillis(options.totalTimeout));
    api.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api.setopt(curl, CURLOPT_MAXREDIRS, 10L);
    api.setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    api.setopt(curl, CURLOPT_WRITEDATA, &t);
    api.setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (options.cancel) {
        api.setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
        api.setopt(curl, CURLOPT_XFERINFODATA, &t);
        api.setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = api.perform(curl);
    api.getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    api.cleanup(curl);

    // The transfer counts as read when the first line is complete, even if the
    // connection failed afterwards (or was stopped by us); a reply that breaks off
    // before its first line ends is a read error.
    if (t.complete || rc == CURLE_OK) {
        reply.ok = true;
        reply.truncated = t.truncated;
        std::erase(t.line, '\r');
        reply.line = std::move(t.line);
    } else {
        reply.error = errorText[0] ? errorText : api.strerror(rc);
    }
    return reply;
}

} // namespace velkor::http
