/*
 * Decides, for each datagram on the SIP port, whether the SIP stack may read it, and builds the
 * matching kernel socket filter. inspect checks size and source with heard, then parses with
 * parseSipMessage, which accepts only one whole message of a strict, bounded shape and records
 * views into the datagram. REFER and, when the policy refuses them, new INVITEs are answered
 * statelessly by answerTo. The To tag of those answers comes from answerTag over the secret,
 * Call-ID and From tag, so their ACKs are recognised and dropped without keeping state.
 * socketFilter compiles the same size and source rules as heard into classic BPF.
 */
#include "telephony/engine/sip_guard.h"

#include <algorithm>
#include <cstdio>

namespace velkor::tel::engine {
namespace {

bool isToken(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// ASCII-only case folding (A-Z plus 32), independent of locale.
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Folded header lines keep their inner CR LF, so CR and LF are stripped at the ends as well as
// blanks.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Header names with their compact forms.
bool named(std::string_view name, std::string_view full, std::string_view compact)
{
    return iequals(name, full) || (!compact.empty() && iequals(name, compact));
}

// The value of the tag parameter of a From or To value, empty without one;
// nullopt for a tag parameter without a value.
std::optional<std::string_view> tagOf(std::string_view value)
{
    // Parameters are searched only after the closing '>', so a ";tag=" inside a bracketed URI is
    // ignored: "<sip:a@b;tag=x>;tag=y" gives "y". An unclosed '<' gives nullopt, but
    // parseSipMessage rejects those before calling.
    size_t from = 0;
    if (const size_t lt = value.find('<'); lt != std::string_view::npos) {
        const size_t gt = value.find('>', lt);
        if (gt == std::string_view::npos)
            return {};
        from = gt + 1;
    }
    for (size_t semi = value.find(';', from); semi != std::string_view::npos; semi = value.find(';', semi + 1)) {
        std::string_view p = trim(value.substr(semi + 1));
        const size_t eq = p.find('=');
        if (eq == std::string_view::npos || !iequals(trim(p.substr(0, eq)), "tag"))
            continue;
        std::string_view v = trim(p.substr(eq + 1));
        // The value ends at the next ';', ',' or blank: "<sip:a@b>;tag=ab12;x" gives "ab12", while
        // ";tag=" alone gives nullopt.
        v = v.substr(0, v.find_first_of(";, \t"));
        if (v.empty())
            return std::nullopt;
        return v;
    }
    return std::string_view();
}

// Every "sip:"/"sips:" URI in the text has a user part and host of bounded length.
bool urisBounded(std::string_view text)
{
    // Every offset is tried, with case-insensitive schemes; a token character just before the
    // scheme means it is the tail of a longer word, such as "xsip:", and is skipped.
    for (size_t i = 0; i + 4 <= text.size(); ++i) {
        size_t scheme = 0;
        if (iequals(text.substr(i, 4), "sip:"))
            scheme = 4;
        else if (i + 5 <= text.size() && iequals(text.substr(i, 5), "sips:"))
            scheme = 5;
        if (!scheme || (i > 0 && isToken(text[i - 1])))
            continue;
        const size_t begin = i + scheme;
        size_t end = text.find_first_of(">,\" \t\r\n", begin);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view uri = text.substr(begin, end - begin);
        std::string_view host = uri;
        if (const size_t at = uri.find('@'); at != std::string_view::npos) {
            if (at > kMaxUriUser)
                return false;
            host = uri.substr(at + 1);
        }
        if (host.substr(0, host.find_first_of(":;?")).size() > kMaxUriHost)
            return false;
        // Resumes after this URI; the loop's ++i lands on end.
        i = end - 1;
    }
    return true;
}

// FNV-1a: the tag of the guard's answers to one request.
std::string answerTag(std::string_view secret, std::string_view callId, std::string_view fromTag)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ull;
        }
        // A separator after each field keeps the field boundaries in the hash, so ("ab","c") and
        // ("a","bc") are mixed differently.
        h ^= '|';
        h *= 1099511628211ull;
    };
    mix(secret);
    mix(callId);
    mix(fromTag);
    char buf[24];
    // "vk" and 16 hex digits are 18 characters, which fits buf with its terminating NUL.
    std::snprintf(buf, sizeof buf, "vk%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Whole raw header lines, names included, so the answer echoes them exactly as sent, compact names
// and all.
struct Lines {
    std::vector<std::string_view> via;
    std::string_view from, to, callId, cseq;
};

// A stateless final answer to the request: its Via, From, To (with our tag
// when it has none), Call-ID and CSeq, and no body.
std::string answerTo(std::string_view datagram, const SipMessage& m, const char* status, std::string_view secret)
{
    Lines lines;
    // Walks from the line after the start line to the empty line, keeping folded lines whole with
    // their inner CR LF.
    for (size_t at = datagram.find("\r\n") + 2; at < m.headerEnd - 2;) {
        size_t end = datagram.find("\r\n", at);
        while (end + 2 < m.headerEnd && (datagram[end + 2] == ' ' || datagram[end + 2] == '\t'))
            end = datagram.find("\r\n", end + 2); // folded
        const std::string_view line = datagram.substr(at, end - at);
        const std::string_view name = trim(line.substr(0, line.find(':')));
        if (named(name, "Via", "v"))
            lines.via.push_back(line);
        else if (named(name, "From", "f"))
            lines.from = line;
        else if (named(name, "To", "t"))
            lines.to = line;
        else if (named(name, "Call-ID", "i"))
            lines.callId = line;
        else if (named(name, "CSeq", ""))
            lines.cseq = line;
        at = end + 2;
    }
    std::string a = std::string("SIP/2.0 ") + status + "\r\n";
    // Every Via, in the request's order, goes back in the answer.
    for (auto v : lines.via)
        a.append(v).append("\r\n");
    a.append(lines.from).append("\r\n");
    a.append(lines.to);
    // The tag depends only on the secret, Call-ID and From tag, so a retransmitted request gets
    // the same answer, and its ACK is matched by inspect.
    if (m.toTag.empty())
        a.append(";tag=").append(answerTag(secret, m.callId, m.fromTag));
    a.append("\r\n");
    a.append(lines.callId).append("\r\n");
    a.append(lines.cseq).append("\r\n");
    a.append("Content-Length: 0\r\n\r\n");
    return a;
}

} // namespace

std::optional<SipMessage> parseSipMessage(std::string_view d, const char** reason)
{
    // reason is written only when given, so callers may pass nullptr.
    auto fail = [reason](const char* why) -> std::optional<SipMessage> {
        if (reason)
            *reason = why;
        return std::nullopt;
    };
    if (d.size() > kMaxSipDatagram)
        return fail("too large");
    const size_t blank = d.find("\r\n\r\n");
    if (blank == std::string_view::npos)
        return fail("no end of the header");
    SipMessage m;
    m.headerEnd = blank + 4;
    // Keeps the CR LF of the last header, so every line, the last included, ends with CR LF for
    // the loops below.
    const std::string_view head = d.substr(0, blank + 2); // every line with its CR LF
    // Only printable bytes, tabs, and CR LF as line ends in the header.
    for (size_t i = 0; i < head.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(head[i]);
        if (c == '\r') {
            if (i + 1 >= head.size() || head[i + 1] != '\n')
                return fail("bare CR");
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return fail("control byte in the header");
        }
    }
    // URIs are bounded before anything else reads the header.
    if (!urisBounded(head))
        return fail("over-long URI");

    const size_t firstEnd = head.find("\r\n");
    const std::string_view first = head.substr(0, firstEnd);
    if (first.size() > kMaxSipLine)
        return fail("over-long start line");
    if (first.substr(0, 8) == "SIP/2.0 ") {
        // "SIP/2.0 200 OK" gives digits 2, 0, 0 and status 200; the first digit must be 1-6, and
        // the code is followed by a space or nothing.
        if (first.size() < 11 || first[8] < '1' || first[8] > '6' || !isdigit(static_cast<unsigned char>(first[9])) ||
            !isdigit(static_cast<unsigned char>(first[10])) || (first.size() > 11 && first[11] != ' '))
            return fail("bad status line");
        m.status = (first[8] - '0') * 100 + (first[9] - '0') * 10 + (first[10] - '0');
    } else {
        const size_t sp1 = first.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
        // Method, one space, a non-empty URI with no blanks, one space, and exactly "SIP/2.0"; the
        // method is 1-32 upper-case letters.
        if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > 32 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
            first.substr(sp2 + 1) != "SIP/2.0")
            return fail("bad request line");
        m.request = true;
        m.method = first.substr(0, sp1);
        if (!std::all_of(m.method.begin(), m.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return fail("bad method");
    }

    std::optional<size_t> contentLength;
    std::string_view contentType;
    // Counted so each of From, To, Call-ID and CSeq must appear exactly once, while Via may
    // repeat.
    int from = 0, to = 0, callId = 0, cseq = 0;
    for (size_t at = firstEnd + 2; at < head.size();) {
        size_t end = head.find("\r\n", at);
        // A first header starting with a blank has no header to continue.
        if (head[at] == ' ' || head[at] == '\t')
            return fail("folded first header");
        // The joined line is checked against kMaxSipLine below.
        while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t'))
            end = head.find("\r\n", end + 2); // a folded header goes on
        const std::string_view line = head.substr(at, end - at);
        at = end + 2;
        if (line.size() > kMaxSipLine)
            return fail("over-long header");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("header without a colon");
        const std::string_view name = trim(line.substr(0, colon));
        if (name.empty() || !std::all_of(name.begin(), name.end(), isToken))
            return fail("bad header name");
        const std::string_view value = trim(line.substr(colon + 1));
        if (named(name, "Content-Length", "l")) {
            // At most 9 digits keeps stoul from overflowing; a second Content-Length is refused
            // even when it repeats the same value.
            if (contentLength || value.empty() || value.size() > 9 ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return fail("bad Content-Length");
            contentLength = static_cast<size_t>(std::stoul(std::string(value)));
        } else if (named(name, "Content-Type", "c")) {
            if (!contentType.empty())
                return fail("two Content-Types");
            contentType = value;
        } else if (named(name, "Via", "v")) {
            m.vias.push_back(value);
        } else if (named(name, "From", "f")) {
            ++from;
            m.from = value;
        } else if (named(name, "To", "t")) {
            ++to;
            m.to = value;
        } else if (named(name, "Call-ID", "i")) {
            ++callId;
            m.callId = value;
        } else if (named(name, "CSeq", "")) {
            ++cseq;
            m.cseq = value;
        }
    }
    // An empty Call-ID value is refused as if the header were missing.
    if (m.vias.empty() || from != 1 || to != 1 || callId != 1 || cseq != 1 || m.callId.empty())
        return fail("missing or repeated Via, From, To, Call-ID or CSeq");
    // CSeq: a number and the request's method.
    const size_t sp = m.cseq.find_first_of(" \t");
    // "42 INVITE" gives sp 2: the digits "42", then the method, which must equal a request's own
    // method; a response takes its method from here.
    if (sp == 0 || sp == std::string_view::npos ||
        !std::all_of(m.cseq.begin(), m.cseq.begin() + static_cast<long>(sp),
                     [](char c) { return c >= '0' && c <= '9'; }))
        return fail("bad CSeq");
    const std::string_view cseqMethod = trim(m.cseq.substr(sp));
    if (m.request ? cseqMethod != m.method : cseqMethod.empty())
        return fail("bad CSeq");
    if (!m.request)
        m.method = cseqMethod;
    // A name-addr's angle brackets close.
    for (std::string_view v : {m.from, m.to})
        if (const size_t lt = v.find('<'); lt != std::string_view::npos && v.find('>', lt) == std::string_view::npos)
            return fail("bad From or To");
    const auto fromTag = tagOf(m.from), toTag = tagOf(m.to);
    // A missing tag is allowed (empty); only "tag=" without a value is refused.
    if (!fromTag || !toTag)
        return fail("empty tag");
    m.fromTag = *fromTag;
    m.toTag = *toTag;

    const size_t body = d.size() - m.headerEnd;
    // Without Content-Length the body must be empty; with "Content-Length: 100" exactly 100 bytes
    // must follow the empty line.
    if (contentLength.value_or(0) != body)
        return fail("Content-Length is not the body's length");
    if (body > 0) {
        // The media type before any parameters must be type "/" subtype, both non-empty and made
        // of token characters.
        const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
        const size_t slash = type.find('/');
        if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() ||
            !std::all_of(type.begin(), type.end(), [](char c) { return c == '/' || isToken(c); }))
            return fail("body without a type");
        // The stack's multipart parser crashes on a missing boundary; nothing
        // of this service sends multipart bodies.
        if (iequals(type.substr(0, slash), "multipart"))
            return fail("multipart body");
    }
    return m;
}

bool heard(const GuardPolicy& policy, const Endpoint& source)
{
    // An allowed entry with port 0 matches any port from its address; anySource overrides the
    // list.
    return policy.anySource || std::any_of(policy.allowed.begin(), policy.allowed.end(), [&](const Endpoint& e) {
               return e.ip == source.ip && (e.port == 0 || e.port == source.port);
           });
}

Decision inspect(std::string_view datagram, const Endpoint& source, const GuardPolicy& policy, std::string_view secret)
{
    Decision d;
    // Size is checked before the source and the parse, so an oversized datagram is never scanned.
    if (datagram.size() > kMaxSipDatagram) {
        d.reason = "too large";
        return d;
    }
    if (!heard(policy, source)) {
        d.reason = "unknown source";
        return d;
    }
    // On failure parseSipMessage's reason lands in d.reason; every reason is a string literal, so
    // Decision never owns it.
    d.message = parseSipMessage(datagram, &d.reason);
    if (!d.message)
        return d;
    const auto& m = d.message;
    // REFER is declined in or out of a dialog; the verdict's default Drop covers every earlier
    // return.
    if (m->request && m->method == "REFER") {
        // Nothing may place a call the user did not ask for.
        d.verdict = Verdict::Answer;
        d.answer = answerTo(datagram, *m, "603 Decline", secret);
        d.reason = "REFER";
        return d;
    }
    // An empty To tag marks an INVITE outside any dialog; re-INVITEs in a dialog pass.
    if (m->request && m->method == "INVITE" && m->toTag.empty() && policy.refuseNewCalls) {
        d.verdict = Verdict::Answer;
        d.answer = answerTo(datagram, *m, "486 Busy Here", secret);
        d.reason = "new call";
        return d;
    }
    // An ACK carrying the guard's own tag acknowledges a 486 or 603 sent here; the stack never saw
    // that INVITE, so the ACK is dropped.
    if (m->request && m->method == "ACK" && m->toTag == answerTag(secret, m->callId, m->fromTag)) {
        d.reason = "ACK of a refusal";
        return d;
    }
    d.verdict = Verdict::Pass;
    d.reason = "";
    return d;
}

std::vector<sock_filter> socketFilter(const GuardPolicy& policy)
{
    // The filter sees the datagram from its UDP header on; the IP header is
    // reached through SKF_NET_OFF.
    constexpr uint32_t kUdpHeader = 8;
    // Returning this length keeps the whole packet.
    constexpr uint32_t kAccept = 0xffffffffu;
    std::vector<sock_filter> p;
    auto op = [&p](uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) { p.push_back({code, jt, jf, k}); };
    // Length includes the UDP header, so the limit adds 8: an 8300-byte packet jumps to the next
    // instruction and returns 0, a smaller one skips over it.
    op(BPF_LD | BPF_W | BPF_LEN, 0);
    op(BPF_JMP | BPF_JGT | BPF_K, kMaxSipDatagram + kUdpHeader, 0, 1);
    op(BPF_RET | BPF_K, 0);
    if (policy.anySource) {
        op(BPF_RET | BPF_K, kAccept);
        return p;
    }
    // UDP source port at offset 0, kept in scratch slot M[0].
    op(BPF_LD | BPF_H | BPF_ABS, 0); // source port
    op(BPF_ST, 0);
    // IPv4 source address at offset 12 of the IP header, kept in X while A is reused.
    op(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12); // source address
    op(BPF_MISC | BPF_TAX, 0);
    for (const Endpoint& e : policy.allowed) {
        op(BPF_MISC | BPF_TXA, 0);
        // Any port: a match accepts, otherwise one instruction is skipped, to the next entry's
        // TXA.
        if (e.port == 0) {
            op(BPF_JMP | BPF_JEQ | BPF_K, e.ip, 0, 1);
            op(BPF_RET | BPF_K, kAccept);
        } else {
            // A different address skips the three instructions of the port test; a matching one
            // loads the port from M[0] and accepts only on equality.
            op(BPF_JMP | BPF_JEQ | BPF_K, e.ip, 0, 3);
            op(BPF_LD | BPF_MEM, 0);
            op(BPF_JMP | BPF_JEQ | BPF_K, e.port, 0, 1);
            op(BPF_RET | BPF_K, kAccept);
        }
    }
    // No entry matched: the packet is dropped.
    op(BPF_RET | BPF_K, 0);
    return p;
}

} // namespace velkor::tel::engine
