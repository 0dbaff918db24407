/*
 * Turns the bytes of a WAV file into 16-bit mono samples at 8 kHz, and makes a fallback prompt of
 * beeps. readWav8k reads the whole file into memory and hands it to decodeWav8k. decodeWav8k walks
 * the RIFF chunks, takes the format from "fmt " and stops at "data". It accepts only 16-bit PCM,
 * averages the channels to mono, then resamples to 8 kHz with a box filter. beepPrompt builds its
 * samples directly at 8 kHz.
 */
#include "tools/local-service/prompt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

namespace velkor::local {
namespace {

// Little-endian read; the top byte is widened to uint32_t before the 24-bit shift so it never
// shifts into the sign bit of an int.
uint32_t le32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

uint16_t le16(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint16_t>(u[0] | (u[1] << 8));
}

} // namespace

std::optional<std::vector<int16_t>> decodeWav8k(std::string_view b)
{
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return std::nullopt;
    uint32_t rate = 0;
    uint16_t channels = 0, bits = 0, format = 0;
    std::string_view data;
    bool haveData = false;
    // A chunk header takes 8 bytes (id and size), so the walk ends when fewer than 8 remain.
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const std::string_view id = b.substr(pos, 4);
        const uint32_t size = le32(b.data() + pos + 4);
        const size_t body = pos + 8;
        // Clamped to the bytes actually present, so a truncated file is never read past its end; a
        // cut-off "fmt " shorter than 16 bytes is ignored.
        const size_t avail = std::min<size_t>(size, b.size() - body);
        if (id == "fmt " && avail >= 16) {
            format = le16(b.data() + body);
            channels = le16(b.data() + body + 2);
            rate = le32(b.data() + body + 4);
            // In the fmt body, channels are at offset 2, the rate at 4 and the bits per sample at
            // 14; byte rate and block align are skipped.
            bits = le16(b.data() + body + 14);
        } else if (id == "data") {
            data = b.substr(body, avail); // a writer that never set the size leaves 0 or too much
            if (size == 0 || size == 0xFFFFFFFF)
                data = b.substr(body);
            haveData = true;
            break;
        }
        // Chunk bodies are padded to an even length: a chunk of size 3 puts the next header at
        // body + 4.
        pos = body + size + (size & 1);
    }
    if (!haveData || format != 1 || bits != 16 || channels == 0 || rate < 1000 || rate > 192000)
        return std::nullopt;

    // A trailing partial frame is dropped: stereo takes 4 bytes per frame, so 10 data bytes give 2
    // frames.
    const size_t frames = data.size() / (2u * channels);
    std::vector<double> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (size_t c = 0; c < channels; ++c)
            sum += static_cast<int16_t>(le16(data.data() + 2 * (i * channels + c)));
        mono[i] = sum / channels;
    }
    // Down to 8 kHz: each output sample is the mean of the input samples of
    // its period (a box filter keeps most of the aliasing out of speech).
    const double step = rate / 8000.0;
    // At 44100 Hz, step is 5.5125, so one second (44100 frames) gives 8000 output samples.
    const auto outFrames = static_cast<size_t>(static_cast<double>(frames) / step);
    std::vector<int16_t> out(outFrames);
    for (size_t i = 0; i < outFrames; ++i) {
        const double from = i * step;
        // Below 8 kHz, step is under 1, so the window is widened to one input sample; each output
        // then averages at least one sample, repeating inputs as needed.
        const double to = from + std::max(step, 1.0);
        double sum = 0;
        int n = 0;
        for (auto k = static_cast<size_t>(from); k < frames && static_cast<double>(k) < to; ++k, ++n)
            sum += mono[k];
        out[i] = static_cast<int16_t>(n ? std::lround(sum / n) : 0);
    }
    return out;
}

std::optional<std::vector<int16_t>> readWav8k(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return decodeWav8k(s.str());
}

std::vector<int16_t> beepPrompt()
{
    std::vector<int16_t> out;
    for (double hz : {523.25, 659.25, 783.99}) {
        // At 8000 samples per second, 1600 samples are 200 ms and 80 samples are the 10 ms fade at
        // each end.
        for (int i = 0; i < 1600; ++i) { // 200 ms, with 10 ms fades against clicks
            const double fade = std::min({1.0, i / 80.0, (1600 - i) / 80.0});
            // The amplitude 8000 is about a quarter of full scale; the three tones with pauses
            // make 7200 samples, 0.9 s.
            out.push_back(static_cast<int16_t>(8000 * fade * std::sin(2 * std::numbers::pi * hz * i / 8000)));
        }
        out.insert(out.end(), 800, 0); // 100 ms pause
    }
    return out;
}

} // namespace velkor::local
