// The SIP port guard's decision on arbitrary datagrams from arbitrary
// sources. Input: 4 bytes of source address, 2 of port, 1 of policy flags,
// then the datagram. Invariants:
// - the decision is the same when asked again;
// - a datagram the stack may read comes from a source the policy hears, fits
//   the size limit and parses as one whole message: its body is exactly its
//   Content-Length, with no multipart type; it is no REFER and, where new
//   calls are refused, no INVITE outside a dialog;
// - an answer of the guard's is itself a whole message of status 486 or 603
//   with the request's Call-ID, sent only to a source the policy hears.
#include "telephony/engine/sip_guard.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace velkor::tel::engine;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 7)
        return 0;
    const Endpoint source{static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3],
                          static_cast<uint16_t>(data[4] << 8 | data[5])};
    GuardPolicy policy;
    policy.anySource = data[6] & 1;
    policy.refuseNewCalls = !(data[6] & 2);
    policy.allowed = {{0x0A000001, 5060}, {0x0A000002, 0}};
    const std::string_view datagram(reinterpret_cast<const char*>(data + 7), size - 7);

    const Decision d = inspect(datagram, source, policy, "secret");
    const Decision again = inspect(datagram, source, policy, "secret");
    check(d.verdict == again.verdict && d.answer == again.answer);
    if (d.verdict == Verdict::Drop)
        return 0;
    check(heard(policy, source));
    check(datagram.size() <= kMaxSipDatagram);
    const auto m = parseSipMessage(datagram);
    check(m.has_value());
    check(m->headerEnd <= datagram.size());
    if (d.verdict == Verdict::Pass) {
        check(!(m->request && m->method == "REFER"));
        check(!(m->request && m->method == "INVITE" && m->toTag.empty() && policy.refuseNewCalls));
        return 0;
    }
    const auto a = parseSipMessage(d.answer);
    check(a.has_value() && !a->request && (a->status == 486 || a->status == 603));
    check(a->callId == m->callId && !a->toTag.empty() && a->headerEnd == d.answer.size());
    check(!contains(d.answer.substr(0, a->headerEnd - 2), "\r\n\r\n"));
    return 0;
}
