// Test signals and their measures: tones, noise, speech-like bursts, levels in
// dB relative to full scale, the level of one frequency.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

namespace velkor::test::signal {

using Samples = std::vector<int16_t>;

inline double amplitudeOf(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

// A sine whose peak is `dbfs` below full scale (its RMS 3 dB lower).
inline Samples tone(double hz, double dbfs, std::chrono::milliseconds length, int rate = 8000)
{
    Samples out(static_cast<size_t>(length.count() * rate / 1000));
    const double a = amplitudeOf(dbfs);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] =
            static_cast<int16_t>(std::lround(a * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    return out;
}

// White noise with this RMS level (dBFS).
inline Samples noise(double dbfs, std::chrono::milliseconds length, int rate = 8000, unsigned seed = 1)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> dist(0.0, amplitudeOf(dbfs));
    Samples out(static_cast<size_t>(length.count() * rate / 1000));
    for (auto& v : out)
        v = static_cast<int16_t>(std::clamp(std::lround(dist(gen)), -32768L, 32767L));
    return out;
}

inline Samples silence(std::chrono::milliseconds length, int rate = 8000)
{
    return Samples(static_cast<size_t>(length.count() * rate / 1000), 0);
}

// One after the other.
inline Samples join(std::initializer_list<Samples> parts)
{
    Samples out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sample-wise sum (the shorter one padded with silence), clipped.
inline Samples mix(const Samples& a, const Samples& b)
{
    Samples out(std::max(a.size(), b.size()));
    for (size_t i = 0; i < out.size(); ++i) {
        const long v = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
        out[i] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
    }
    return out;
}

inline double rms(const Samples& s, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, s.size());
    if (from >= to)
        return 0;
    double acc = 0;
    for (size_t i = from; i < to; ++i)
        acc += static_cast<double>(s[i]) * s[i];
    return std::sqrt(acc / static_cast<double>(to - from));
}

// RMS in dB relative to full scale (-120 for silence).
inline double dbfs(const Samples& s, size_t from = 0, size_t to = SIZE_MAX)
{
    const double r = rms(s, from, to);
    return r < 0.5 ? -120.0 : 20.0 * std::log10(r / 32768.0);
}

// The RMS level (dBFS) of the `hz` component (Goertzel over the whole span).
inline double toneDbfs(const Samples& s, double hz, int rate = 8000)
{
    if (s.empty())
        return -120.0;
    const double w = 2 * std::numbers::pi * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int16_t x : s) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(s.size());
    const double r = amplitude / std::numbers::sqrt2;
    return r < 0.5 ? -120.0 : 20.0 * std::log10(r / 32768.0);
}

} // namespace velkor::test::signal
