// CXmlDoc: model and element index (the scanner is xml_scan.cpp).
#include "settings/xml_doc.h"
#include "settings/xml_internal.h"
#include "settings/xml_scan.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velkor {

namespace xmldetail {

// Formats a message into a fixed 256-byte buffer; the callers here already bound each name they
// insert with %.50s.
std::string Format(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return {};
    // vsnprintf returns the length the whole text would need; at 256 or more only the 255 bytes
    // written before the NUL are kept, so n = 300 yields 255 bytes, and a negative n (an encoding
    // error) yields an empty text.
    return std::string(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf - 1);
}

} // namespace xmldetail

using namespace xmldetail;
using namespace xmldetail::scan;

// ---------------------------------------------------------------------------
// Construction and the record array

CXmlDoc::CXmlDoc() { SetText({}); }

CXmlDoc::~CXmlDoc()
{
    // Frees each segment holding a record below m_size; with m_size 0 there are none.
    const int segments = m_size == 0 ? 0 : ((m_size - 1) >> kSegmentBits) + 1;
    for (int s = 0; s < segments; ++s)
        std::free(m_segs[s]);
    std::free(m_segs);
}

// Records live in segments listed in m_segs: every segment before the last holds kSegmentSize
// records, the last only those up to n; an n not above m_size changes nothing.
void CXmlDoc::GrowRecords(int n)
{
    if (m_size >= n)
        return;
    const int p = m_size == 0 ? 0 : (m_size - 1) >> kSegmentBits;
    int q = (n - 1) >> kSegmentBits;
    if (q > p + 1) {
        // One step adds at most one segment, and fills it.
        q = p + 1;
        n = (p + 2) * kSegmentSize;
    }
    if (q >= m_segCapacity) {
        // The pointer table grows past q with spare room, e.g. q = 3 gives 10 slots, and its new
        // slots start null.
        const int cap = 2 * q + 4;
        auto* table = static_cast<ElementRecord**>(std::realloc(m_segs, sizeof(ElementRecord*) * cap));
        if (!table)
            throw std::bad_alloc();
        for (int s = m_segCapacity; s < cap; ++s)
            table[s] = nullptr;
        m_segs = table;
        m_segCapacity = cap;
    }
    if (p < q && m_size > 0 && m_size < (p + 1) * kSegmentSize) {
        // The last segment is completed before a new one starts.
        auto* seg = static_cast<ElementRecord*>(std::realloc(m_segs[p], sizeof(ElementRecord) * kSegmentSize));
        if (!seg)
            throw std::bad_alloc();
        m_segs[p] = seg;
    }
    const std::size_t slots = static_cast<std::size_t>(n - q * kSegmentSize);
    // The last segment is resized in place when it is also the target; a new segment starts from
    // nullptr, so realloc acts as malloc. m_size changes only after every allocation succeeded, so
    // a bad_alloc leaves the old records usable.
    auto* seg = static_cast<ElementRecord*>(std::realloc(p == q ? m_segs[q] : nullptr, sizeof(ElementRecord) * slots));
    if (!seg)
        throw std::bad_alloc();
    m_segs[q] = seg;
    m_size = n;
}

int CXmlDoc::NewRecord()
{
    if (m_free >= m_size) {
        // Grows by half, e.g. m_free 100 asks for 150; at 0 or 1 the half adds nothing, so one
        // more record is asked for.
        const int want = m_free + m_free / 2;
        GrowRecords(want > m_free ? want : m_free + 1);
    }
    return m_free++;
}

// ---------------------------------------------------------------------------
// Element index

void CXmlDoc::CloseUnended(std::size_t keep, const NodeInfo* endTag, const TokenCursor* endName, int& a)
{
    // Closes as unended every open element above the first keep on the stack; a is left at the
    // parent of the last one closed.
    if (m_open.size() <= keep)
        return;
    Rec(0).flags |= DOC_ILL_FORMED;
    while (m_open.size() > keep) {
        const OpenTag open = PopOpen();
        const int e = open.record;
        ElementRecord& E = Rec(e);
        const int parent = E.parent;
        E.SetEndTagLength(0);
        E.flags |= ELEM_UNENDED;
        // With no end tag, the element spans only its start tag and its content belongs to its
        // parent.
        E.length = E.StartTagLength();
        if (E.firstChild) {
            // Its children move up: they follow E under E's parent. E was the
            // parent's last child, so they now end the parent's list. Their
            // parent fields are set once the index is complete (nothing reads
            // the parent of a closed element before), so that deeply nested
            // unended elements do not move the same children again and again.
            const int first = E.firstChild;
            // In a child list the first child's prev holds the last child, so both ends of the
            // moved list are found without walking it.
            const int last = Rec(first).prev;
            E.next = first;
            Rec(first).prev = e;
            Rec(first).flags &= ~ELEM_FIRST;
            Rec(Rec(parent).firstChild).prev = last;
            E.firstChild = 0;
            m_childrenMoved = true;
        }
        // The children under which the error was marked now sit under the parent, so the mark
        // moves up with them.
        if (E.flags & ELEM_HAS_ERROR) {
            E.flags &= ~ELEM_HAS_ERROR;
            if (parent)
                Rec(parent).flags |= ELEM_HAS_ERROR;
        }
        a = parent;
        if (m_result.empty()) {
            const std::string name =
                m_text.substr(static_cast<std::size_t>(open.nameOffset), static_cast<std::size_t>(open.nameLength));
            if (endTag) {
                const std::string endTagName =
                    m_text.substr(static_cast<std::size_t>(endName->left),
                                  static_cast<std::size_t>(endName->right - endName->left + 1));
                m_result = Format("End tag '%.50s' at offset %d does not match start tag '%.50s' at offset %d",
                                  endTagName.c_str(), endTag->start + 1, name.c_str(), E.start);
            } else {
                m_result = Format("Element '%.50s' at offset %d not ended", name.c_str(), E.start);
            }
        }
    }
}

std::string_view CXmlDoc::NameOf(const OpenTag& tag) const
{
    return std::string_view(m_text).substr(static_cast<std::size_t>(tag.nameOffset),
                                           static_cast<std::size_t>(tag.nameLength));
}

void CXmlDoc::PushOpen(const OpenTag& tag)
{
    // Past 64 open elements a count per open name is kept, so an end tag whose name is not open at
    // all is rejected without walking the whole stack.
    constexpr std::size_t kDeep = 64;
    m_open.push_back(tag);
    if (m_countingNames) {
        ++m_openNames[NameOf(tag)];
    } else if (m_open.size() > kDeep) {
        m_countingNames = true;
        m_openNames.clear();
        for (const auto& o : m_open)
            ++m_openNames[NameOf(o)];
    }
}

CXmlDoc::OpenTag CXmlDoc::PopOpen()
{
    // Counting stops only at 32 or fewer open; the gap keeps a depth swinging around 64 from
    // rebuilding the counts at every tag.
    constexpr std::size_t kShallow = 32;
    const OpenTag tag = m_open.back();
    m_open.pop_back();
    if (m_countingNames) {
        if (m_open.size() <= kShallow) {
            m_countingNames = false;
            m_openNames.clear();
        } else if (auto it = m_openNames.find(NameOf(tag)); it != m_openNames.end() && --it->second == 0) {
            m_openNames.erase(it);
        }
    }
    return tag;
}

void CXmlDoc::FixParents()
{
    // Walks the tree with an explicit stack instead of recursion, so deep nesting cannot exhaust
    // the call stack; only elements with children are pushed.
    std::vector<int> pending{0};
    while (!pending.empty()) {
        const int p = pending.back();
        pending.pop_back();
        for (int ch = Rec(p).firstChild; ch; ch = Rec(ch).next) {
            Rec(ch).parent = p;
            if (Rec(ch).firstChild)
                pending.push_back(ch);
        }
    }
}

int CXmlDoc::BuildTree(TokenCursor& c)
{
    m_result.clear();
    m_open.clear();
    m_openNames.clear();
    m_countingNames = false;
    m_childrenMoved = false;
    // a is the record that takes new children, 0 being the document record; first is the first
    // element made, which is always a top-level one.
    int a = 0;
    int first = 0;
    NodeInfo node;
    auto problem = [&](const std::string& text) {
        Rec(0).flags |= DOC_ILL_FORMED;
        if (a)
            Rec(a).flags |= ELEM_HAS_ERROR;
        if (m_result.empty())
            m_result = text;
    };
    // p is NUL-terminated at len, and SetText cut the text at its first NUL, so a 0 byte means the
    // end and reading p[c.next + 1] after a final '<' sees 0.
    const auto* p = reinterpret_cast<const uchar*>(m_text.c_str());
    const int len = static_cast<int>(m_text.size());
    for (;;) {
        // Text and white space between markup are not indexed: passed over here,
        // and start and end tags are read here too (ScanText's results without
        // its way in).
        int kind;
        if (p[c.next] != '<' && p[c.next] != 0)
            c.next = SkipText(p, c.next, len);
        if (p[c.next] == '<' && IsNameStart(p[c.next + 1])) {
            node.start = c.next;
            node.flags = 0;
            kind = ScanStartTag(m_text, p, len, c, node, false);
        } else if (p[c.next] == '<' && p[c.next + 1] == '/') {
            node.start = c.next;
            node.flags = 0;
            kind = ScanEndTag(p, len, c, node);
        } else {
            kind = ScanText(m_text, c, node, false);
        }
        if (kind == NODE_END) {
            // At the end every element still open is unended; the parents of moved children are
            // set only now, in one pass.
            CloseUnended(0, nullptr, nullptr, a);
            if (m_childrenMoved)
                FixParents();
            break;
        }
        if (kind == NODE_ELEMENT) {
            if (static_cast<uint32_t>(node.length) > ElementRecord::kStartTagMax) {
                // The record cannot hold the length of this start tag.
                problem(Format("Incorrect %s at offset %d", "tag length", node.start));
                continue;
            }
            const int r = NewRecord();
            if (!first)
                first = r;
            ElementRecord& R = Rec(r);
            R.start = node.start;
            R.length = node.length;
            R.tagLengths = 0;
            R.SetStartTagLength(node.length);
            R.parent = a;
            R.firstChild = 0;
            R.next = 0;
            // The depth, cut to 16 bits, is kept in the low bits of flags beside ELEM_FIRST.
            const uint32_t depth = static_cast<uint32_t>(m_open.size()) & 0xFFFF;
            ElementRecord& A = Rec(a);
            // Siblings are linked by next, ending in 0, and the first child's prev points to the
            // last: with children 5 and 9, 5.prev = 9, 5.next = 9, 9.prev = 5, 9.next = 0. Record
            // 0 is never a child, so 0 means none.
            if (!A.firstChild) {
                A.firstChild = r;
                R.prev = r;
                R.flags = ELEM_FIRST | depth;
            } else {
                ElementRecord& F = Rec(A.firstChild);
                const int last = F.prev;
                Rec(last).next = r;
                R.prev = last;
                F.prev = r;
                R.flags = depth;
            }
            if (!(node.flags & NODE_EMPTY_ELEMENT)) {
                PushOpen({r, c.left, c.right - c.left + 1});
                a = r;
            }
        } else if (kind == NODE_END_TAG) {
            const char* name = m_text.c_str() + c.left;
            const std::size_t nameLen = static_cast<std::size_t>(c.right - c.left + 1);
            // Searches the open stack from the top for the nearest element of that name; k is one
            // past its position, 0 when none matches, and an unmatched end tag is reported and
            // skipped.
            std::size_t k = m_open.size();
            if (m_countingNames && !m_openNames.count(std::string_view(name, nameLen))) {
                k = 0; // no open element has this name
            } else if (static_cast<uint32_t>(node.length) <= ElementRecord::kEndTagMax) {
                while (k > 0) {
                    const OpenTag& o = m_open[k - 1];
                    if (static_cast<std::size_t>(o.nameLength) == nameLen &&
                        std::memcmp(m_text.c_str() + o.nameOffset, name, nameLen) == 0)
                        break;
                    --k;
                }
            } else {
                k = 0; // too long for the record: taken as matching nothing
            }
            if (k == 0) {
                problem(Format("No start tag for end tag '%.50s' at offset %d", std::string(name, nameLen).c_str(),
                               node.start));
                continue;
            }
            const int m = m_open[k - 1].record;
            ElementRecord& M = Rec(m);
            // M spans from its start through this end tag: start 10 and an end tag at 40 of 6
            // bytes give 36.
            M.length = node.start + node.length - M.start;
            M.SetEndTagLength(node.length);
            // Elements opened after M are closed as unended first, so M is on top when it is
            // popped; a then returns to M's parent.
            CloseUnended(k, &node, &c, a);
            PopOpen();
            a = Rec(m).parent;
        } else if (kind == NODE_ERROR) {
            problem(node.text);
        }
    }
    return first;
}

bool CXmlDoc::ParseDocument()
{
    // BuildTree clears m_result, so a message set before parsing is kept and put first, joined by
    // a comma.
    const std::string kept = m_result;
    SetPositions(0, 0, 0);
    // Record 0 is the document, so elements start at 1; the records of an earlier parse are
    // overwritten, not freed.
    m_free = 1;
    const int len = static_cast<int>(m_text.size());
    // A first guess of one record per 64 bytes plus 8, e.g. 6400 bytes gives 108; NewRecord grows
    // past it when needed.
    GrowRecords(len / 64 + 8);
    Rec(0) = ElementRecord{};
    if (len > 0) {
        TokenCursor c;
        const int first = BuildTree(c);
        Rec(0).length = len;
        if (!first) {
            m_result = "No root element";
        } else {
            Rec(0).firstChild = first;
            if (Rec(first).next)
                m_result = "Root element has sibling";
        }
    } else {
        m_result = "Empty document";
    }
    SetPositions(0, 0, 0);
    if (!kept.empty())
        m_result = m_result.empty() ? kept : kept + ", " + m_result;
    return IsStructureValid();
}

bool CXmlDoc::IsStructureValid() const
{
    if (m_size == 0)
        return false;
    const ElementRecord& doc = Rec(0);
    // Valid means no problem was flagged and exactly one top-level element exists.
    return !(doc.flags & DOC_ILL_FORMED) && doc.firstChild != 0 && Rec(doc.firstChild).next == 0;
}

bool CXmlDoc::SetText(std::string_view text)
{
    // The text ends at its first NUL: searched and copied piece by piece, so
    // that each piece is still in the cache when it is copied.
    constexpr std::size_t kPiece = 16384;
    m_text.clear();
    m_text.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        const std::string_view piece = text.substr(at, kPiece);
        if (const void* nul = std::memchr(piece.data(), 0, piece.size())) {
            m_text.append(piece.data(), static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data()));
            break;
        }
        m_text.append(piece);
    }
    m_result.clear();
    return ParseDocument();
}

} // namespace velkor
