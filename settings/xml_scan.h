// The scanner's inline steps, shared by the scanner (xml_scan.cpp) and the
// element index (xml_doc.cpp), which reads start and end tags on a short path.
#pragma once

#include "settings/xml_doc.h"
#include "settings/xml_internal.h"

#include <cstring>

namespace velkor::xmldetail::scan {

// Bytes an element or end tag name stops at: NUL, '/', '>', white space and
// the lead bytes (which need a look at the next byte).
struct NameStops {
    bool stop[256];
    constexpr NameStops() : stop()
    {
        for (char b : {'\0', '/', '>', ' ', '\t', '\n', '\r'})
            stop[static_cast<uchar>(b)] = true;
        for (int b = 0x81; b <= 0xFE; ++b)
            stop[b] = true;
    }
};
inline constexpr NameStops kNameStops;

// The end of a name that starts at k: the first NUL, '/', '>' or white space at a
// character's first byte.
inline int SkipName(const uchar* p, int k)
{
    for (;;) {
        while (!kNameStops.stop[p[k]])
            ++k;
        if (p[k] < 0x81 || p[k] > 0xFE)
            return k;
        k += CharLen(p, k);
    }
}

// Text up to the next '<' or the end, by characters.
inline int SkipText(const uchar* p, int k, int len)
{
    for (;;) {
        k = SkipPlain(p, k, len, '<');
        if (p[k] == 0 || p[k] == '<')
            return k;
        k += CharLen(p, k);
    }
}

inline int Finish(TokenCursor& c, NodeInfo& n, int kind, int end)
{
    c.next = end;
    n.length = end - n.start;
    n.kind = kind;
    return kind;
}

// The text ends inside markup of `kind`: the node becomes an error that runs to `end`.
inline int Unterminated(TokenCursor& c, NodeInfo& n, int kind, int end)
{
    const char* what = "tag";
    switch (kind) {
    case NODE_DOCTYPE: what = "Doctype"; break;
    case NODE_ELEMENT: what = "Element tag"; break;
    case NODE_END_TAG: what = "Element end tag"; break;
    case NODE_CDATA: what = "CDATA Section"; break;
    case NODE_PI: what = "Processing instruction"; break;
    case NODE_COMMENT: what = "Comment"; break;
    default: break;
    }
    n.text = Format("%s at offset %d unterminated", what, n.start);
    return Finish(c, n, NODE_ERROR, end);
}

// A start tag at s ("<" and a name-start byte): the name runs to white space, '/'
// or '>'; attribute values after '=' are tracked; the first byte of each of the
// last two characters decides whether "/>" closes the tag.
inline int ScanStartTag(const std::string& text, const uchar* p, int len, TokenCursor& c, NodeInfo& n, bool fillNames)
{
    const int s = n.start;
    const int nameEnd = SkipName(p, s + 1);
    c.left = s + 1;
    c.right = nameEnd - 1;
    if (fillNames)
        n.text.assign(text, static_cast<std::size_t>(s + 1), static_cast<std::size_t>(nameEnd - s - 1));
    int k = nameEnd;
    uchar prev1 = 0, prev2 = 0;
    int prev1At = -1;
    bool prevEq = false;
    for (;;) {
        if (!kTagStops.stop[p[k]]) {
            const int run = k;
            do
                ++k;
            while (!kTagStops.stop[p[k]]);
            prev2 = k - run >= 2 ? p[k - 2] : prev1;
            prev1 = p[k - 1];
            prev1At = k - 1;
            prevEq = false;
        }
        const uchar b = p[k];
        if (b == 0)
            return Unterminated(c, n, NODE_ELEMENT, k);
        if (b == '>') {
            if (prev1 == '/' && prev1At == k - 1 &&
                (prev1At == nameEnd || IsWs(prev2) || prev2 == '"' || prev2 == '\''))
                n.flags |= NODE_EMPTY_ELEMENT;
            return Finish(c, n, NODE_ELEMENT, k + 1);
        }
        if (b == '=' && !prevEq) {
            prev2 = prev1;
            prev1 = b;
            prev1At = k;
            ++k;
            while (IsWs(p[k])) {
                prev2 = prev1;
                prev1 = p[k];
                prev1At = k;
                ++k;
            }
            if (p[k] == '"' || p[k] == '\'') {
                const uchar q = p[k];
                ++k;
                for (;;) {
                    k = SkipPlain(p, k, len, q);
                    if (p[k] == q)
                        break;
                    if (p[k] == 0)
                        return Unterminated(c, n, NODE_ELEMENT, k);
                    k += CharLen(p, k);
                }
                prev2 = 0; // the value's content
                prev1 = q;
                prev1At = k;
                ++k;
                prevEq = false;
                continue;
            }
            prevEq = (prev1 == '=');
            continue;
        }
        const int cl = CharLen(p, k);
        prev2 = prev1;
        prev1 = cl == 1 ? b : 0;
        prev1At = k;
        prevEq = (b == '=');
        k += cl;
    }
}

// An end tag at s ("</"): the name, then up to the first '>'.
inline int ScanEndTag(const uchar* p, int len, TokenCursor& c, NodeInfo& n)
{
    const int s = n.start;
    int k = SkipName(p, s + 2);
    c.left = s + 2;
    c.right = k - 1;
    for (;;) {
        const uchar b = p[k];
        if (b == '>')
            return Finish(c, n, NODE_END_TAG, k + 1);
        if (b == 0)
            return Unterminated(c, n, NODE_END_TAG, len);
        k += CharLen(p, k);
    }
}

} // namespace velkor::xmldetail::scan
