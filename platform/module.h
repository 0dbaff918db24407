// The program's own modules (velkor-*.so): parts whose libraries are loaded
// when first needed rather than at start. A module is looked for beside the
// program, in its installed library folder, then where the build put it.
#pragma once

#include <string>

namespace velkor::modules {

struct Module {
    void* handle = nullptr; // dlopen's handle; null when not found or not loadable
    std::string error;      // why not
};

// Loads `fileName` (e.g. "velkor-engine.so"); `buildPath` is the build's copy.
Module load(const std::string& fileName, const std::string& buildPath);

// A symbol of a loaded module; null when it lacks it (or was not loaded).
void* find(const Module& m, const char* name);

template <class Fn> Fn function(const Module& m, const char* name) { return reinterpret_cast<Fn>(find(m, name)); }

// Loads `fileName` and returns its function `name`. Without it: null, and a
// line on standard error, "velkor: <without> (<why>)".
void* loadFunction(const std::string& fileName, const std::string& buildPath, const char* name, const char* without);

template <class Fn>
Fn loadFunction(const std::string& fileName, const std::string& buildPath, const char* name, const char* without)
{
    return reinterpret_cast<Fn>(loadFunction(fileName, buildPath, name, without));
}

} // namespace velkor::modules
