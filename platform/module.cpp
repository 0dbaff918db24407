/*
 * Finds and opens the program's modules with dlopen and looks up their symbols. loadFunction does
 * both in one call and writes to standard error when the function cannot be had.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

namespace velkor::modules {

namespace {

std::string programFolder()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return {};
    std::string dir(exe, static_cast<size_t>(n));
    // Keeps the trailing '/', so a file name can be appended directly. readlink does not end its
    // result with NUL, hence the use of n.
    return dir.erase(dir.rfind('/') + 1);
}

} // namespace

Module load(const std::string& fileName, const std::string& buildPath)
{
    Module m;
    const std::string dir = programFolder();
    for (const std::string& path : {dir + fileName, dir + "../lib/velkor/" + fileName, buildPath}) {
        // A missing or unreadable file is passed over without recording an error. Only dlopen
        // failures are recorded, and the last one is reported if no path loads.
        if (path.empty() || ::access(path.c_str(), R_OK) != 0)
            continue;
        if ((m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)))
            return m;
        const char* why = ::dlerror();
        m.error = why ? why : path + " cannot be loaded";
    }
    if (m.error.empty())
        m.error = fileName + " not found";
    return m;
}

void* find(const Module& m, const char* name) { return m.handle ? ::dlsym(m.handle, name) : nullptr; }

void* loadFunction(const std::string& fileName, const std::string& buildPath, const char* name, const char* without)
{
    const Module m = load(fileName, buildPath);
    if (void* fn = find(m, name))
        return fn;
    const std::string why = m.handle ? std::string("no ") + name : m.error;
    std::fprintf(stderr, "velkor: %s (%s)\n", without, why.c_str());
    return nullptr;
}

} // namespace velkor::modules
