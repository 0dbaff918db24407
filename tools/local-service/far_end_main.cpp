// velkor-far-end: the called telephones of the local service.
//   velkor-far-end [--host ADDRESS] [--port N] [--rtp-port N] [--web BASE] [--events FILE]
//                  [--prompt WAV] [--ring-ms N] [--hangup-after-ms N] [--record FOLDER]
// Prints "ready sip:ADDRESS:PORT" (127.0.0.1 unless given) once it listens, then one line per event;
// stops on Ctrl-C/SIGTERM.
#include "tools/local-service/args.h"
#include "tools/local-service/far_end.h"
#include "tools/local-service/prompt.h"
#include "tools/local-service/signals.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // The stop signals are blocked before FarEnd starts any thread, so every later thread inherits
    // the mask and the signal stays pending for waitStopSignal.
    const sigset_t stop = velkor::local::blockStopSignals();
    velkor::local::Args args(argc, argv,
                             {"--host", "--port", "--rtp-port", "--web", "--events", "--prompt", "--ring-ms",
                              "--hangup-after-ms", "--record"});
    velkor::local::FarEndOptions o;
    o.host = args.get("--host", o.host);
    o.sipPort = args.number("--port", o.sipPort, 1, 65535);
    o.rtpPort = args.number("--rtp-port", o.rtpPort, 1024, 65000);
    // Ring and hang-up times are given in milliseconds, from 0 up to ten minutes.
    o.ringTime = std::chrono::milliseconds(args.number("--ring-ms", 1000, 0, 600000));
    o.hangUpAfter = std::chrono::milliseconds(args.number("--hangup-after-ms", 5000, 0, 600000));
    o.webBase = args.get("--web");
    o.eventLog = args.get("--events");
    o.recordFolder = args.get("--record");
    // Bad options end with the reason, the usage and exit code 2.
    if (!args.ok()) {
        std::fprintf(
            stderr,
            "%s\nusage: %s [--host ADDRESS] [--port N] [--rtp-port N] [--web BASE] [--events FILE] [--prompt WAV] "
            "[--ring-ms N] [--hangup-after-ms N] [--record FOLDER]\n",
            args.error().c_str(), argv[0]);
        return 2;
    }
    if (args.has("--prompt")) {
        auto prompt = velkor::local::readWav8k(args.get("--prompt"));
        // An unreadable prompt leaves o.prompt empty, so FarEnd falls back to its beeps.
        if (prompt)
            o.prompt = std::move(*prompt);
        else
            std::fprintf(stderr, "velkor-far-end: %s is no 16-bit PCM WAV file; beeps instead\n",
                         args.get("--prompt").c_str());
    }
    velkor::local::FarEnd farEnd(o);
    farEnd.setOutput([](const std::string& line) {
        // Each line is flushed, because stdout is often a pipe or a log file and would otherwise
        // hold lines back.
        std::printf("far end: %s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!farEnd.start(&error)) {
        std::fprintf(stderr, "velkor-far-end: %s\n", error.c_str());
        return 1;
    }
    // The ready line is printed only after the engine listens; a failed start exits with 1
    // instead.
    std::printf("ready sip:%s:%d\n", o.host.c_str(), o.sipPort);
    std::fflush(stdout);
    velkor::local::waitStopSignal(stop);
    // stop() hangs up the open calls and reports their talk time before the process exits with 0.
    farEnd.stop();
    return 0;
}
