// CXmlDoc: the scanner (one token at a time).
#include "settings/xml_scan.h"

namespace velkor {

using namespace xmldetail;
using namespace xmldetail::scan;

int CXmlDoc::ScanText(const std::string& text, TokenCursor& c, NodeInfo& n, bool fillNames)
{
    const auto* p = reinterpret_cast<const uchar*>(text.c_str());
    const int len = static_cast<int>(text.size());
    const int s = c.next;
    n.start = s;
    n.flags = 0;
    n.text.clear();
    const uchar first = p[s];
    if (first == 0) {
        n.length = 0;
        n.kind = 0;
        return NODE_END;
    }
    // The common nodes first: text, white space and start tags.
    if (first != '<') {
        int i = s;
        if (IsWs(first)) {
            while (IsWs(p[i]))
                ++i;
            if (p[i] == 0 || p[i] == '<')
                return Finish(c, n, NODE_WHITESPACE, i);
        }
        return Finish(c, n, NODE_TEXT, SkipText(p, i, len));
    }
    if (IsNameStart(p[s + 1]))
        return ScanStartTag(text, p, len, c, n, fillNames);
    if (p[s + 1] == '/')
        return ScanEndTag(p, len, c, n);
    return ScanMarkup(text, c, n);
}

int CXmlDoc::ScanMarkup(const std::string& text, TokenCursor& c, NodeInfo& n)
{
    const auto* p = reinterpret_cast<const uchar*>(text.c_str());
    const int s = c.next;
    const int i = s;
    int kind = NODE_TEXT;
    const char* errorWord = nullptr; // set for an "Incorrect %s" node
    auto finish = [&](int end) { return Finish(c, n, kind, end); };
    // The text ends inside markup: the node becomes an error that runs to the end.
    auto unterminated = [&](int end) { return Unterminated(c, n, kind, end); };
    // Ends at a '>' whose preceding bytes complete `tail` (the end string less
    // its '>'). The test is made only when the '>' lies further than the end
    // string's length from the node's '<' at `from`, so "<?>" does not end
    // itself wherever the node stands. Returns the offset after the '>' or -1 at the end of text.
    auto findEnd = [&](int k, int from, const char* tail, int tailLen) {
        for (;;) {
            const uchar b = p[k];
            if (b == 0)
                return -1;
            if (b == '>' && k - from > tailLen + 1 &&
                std::memcmp(p + k - tailLen, tail, static_cast<std::size_t>(tailLen)) == 0)
                return k + 1;
            k += CharLen(p, k);
        }
    };
    // Body of an error node: attribute values are tracked; it ends after '>' or
    // before '<'. Returns the end or -1 at the end of text.
    auto errorBody = [&](int k) {
        bool prevEq = false;
        for (;;) {
            const uchar b = p[k];
            if (b == 0)
                return -1;
            if (b == '>')
                return k + 1;
            if (b == '<')
                return k;
            if (b == '=' && !prevEq) {
                ++k;
                while (IsWs(p[k]))
                    ++k;
                if (p[k] == '"' || p[k] == '\'') {
                    const uchar q = p[k];
                    ++k;
                    while (p[k] != q) {
                        if (p[k] == 0)
                            return -1;
                        k += CharLen(p, k);
                    }
                    ++k;
                    prevEq = false;
                    continue;
                }
                prevEq = (k > 0 && p[k - 1] == '=');
                continue;
            }
            prevEq = (b == '=');
            k += CharLen(p, k);
        }
    };
    auto errorNode = [&](const char* word, int at, int bodyFrom) {
        kind = NODE_ERROR;
        errorWord = word;
        const int end = errorBody(bodyFrom);
        if (end < 0)
            return unterminated(static_cast<int>(text.size()));
        n.text = Format("Incorrect %s at offset %d", errorWord, at);
        return finish(end);
    };

    const uchar second = p[i + 1];
    switch (second) {
    case '?': {
        kind = NODE_PI;
        int k = i + 2;
        for (;;) {
            const uchar b = p[k];
            if (b == 0 || b == '/' || b == '>' || IsWs(b))
                break;
            k += CharLen(p, k);
        }
        n.text.assign(text, static_cast<std::size_t>(i + 2), static_cast<std::size_t>(k - i - 2));
        const int end = findEnd(k, s, "?", 1);
        return end < 0 ? unterminated(static_cast<int>(text.size())) : finish(end);
    }
    case '!': {
        const uchar third = p[i + 2];
        if (third == '-') {
            if (p[i + 3] != '-')
                return errorNode("comment tag", s, i + 3);
            kind = NODE_COMMENT;
            const int end = findEnd(i + 4, s, "--", 2);
            return end < 0 ? unterminated(static_cast<int>(text.size())) : finish(end);
        }
        if (third == '[') {
            if (p[i + 3] != 'C')
                return errorNode("tag", s, i + 3);
            kind = NODE_CDATA;
            const int end = findEnd(i + 4, s, "]]", 2);
            return end < 0 ? unterminated(static_cast<int>(text.size())) : finish(end);
        }
        if (third == 'D' || third == 'E' || third == 'A' || third == 'N') {
            kind = NODE_DOCTYPE;
            const bool doctype = third == 'D';
            // A document type may hold nested markup: declarations, comments and
            // processing instructions, whose ends do not end it.
            int k = i + 3;
            uchar quote = 0;
            for (;;) {
                const uchar b = p[k];
                if (b == 0)
                    return unterminated(k);
                if (quote) {
                    if (b == quote)
                        quote = 0;
                    k += CharLen(p, k);
                    continue;
                }
                if (b == '"' || b == '\'') {
                    quote = b;
                    ++k;
                    continue;
                }
                if (b == '>')
                    return finish(k + 1);
                if (b != '<' || !doctype) {
                    k += CharLen(p, k);
                    continue;
                }
                // Nested markup at k.
                const uchar b2 = p[k + 1];
                int end = -1;
                if (b2 == '!') {
                    const uchar b3 = p[k + 2];
                    if (b3 == '-') {
                        if (p[k + 3] != '-')
                            return errorNode("comment tag", k, k + 3);
                        end = findEnd(k + 4, k, "--", 2);
                    } else if (b3 == 'E' || b3 == 'A' || b3 == 'N') {
                        // A markup declaration: ends at '>' outside quotes.
                        int d = k + 3;
                        uchar dq = 0;
                        for (;;) {
                            const uchar bd = p[d];
                            if (bd == 0)
                                break;
                            if (dq) {
                                if (bd == dq)
                                    dq = 0;
                            } else if (bd == '"' || bd == '\'') {
                                dq = bd;
                            } else if (bd == '>') {
                                end = d + 1;
                                break;
                            }
                            d += CharLen(p, d);
                        }
                    } else {
                        return errorNode("! tag", k, k + 2);
                    }
                } else if (b2 == '?') {
                    end = findEnd(k + 2, k, "?", 1);
                } else if (IsNameStart(b2) || b2 == '/') {
                    end = findEnd(k + 1, k, "", 0);
                } else {
                    return errorNode("tag name character", k, k + 1);
                }
                if (end < 0)
                    return unterminated(static_cast<int>(text.size()));
                k = end;
            }
        }
        return errorNode("! tag", s, i + 2);
    }
    default: return errorNode("tag name character", s, i + 1);
    }
}

int CXmlDoc::ScanToken(TokenCursor& cursor, NodeInfo& node) const { return ScanText(m_text, cursor, node); }

} // namespace velkor
