/*
 * Tests CXmlDoc, a document that holds its text as GBK bytes and indexes the elements in an array
 * of records. Each record carries parent, sibling and child links and start and length offsets
 * into the text. Parsing tests check result texts and how ill-formed input is repaired into a
 * consistent index. Navigation tests move the three positions (parent, main, child). Edit tests
 * change the text and require, through xmlcheck, that the records still agree with a fresh parse.
 * File tests cover encoding conversion, result texts, owner-only replacing saves and the sweeping
 * of leftover temporary files.
 */
#include "settings/xml_doc.h"
#include "tests/support/xml_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velkor;

namespace {

std::string Consistency(const CXmlDoc& d)
{
    // Walks the records first. Any broken link is reported before the text is reparsed and
    // compared, so a record fault is not masked by a text difference.
    std::vector<xmlcheck::Element> els;
    auto e = xmlcheck::Collect(d, els);
    if (!e.empty())
        return e;
    return xmlcheck::CompareWithFreshParse(d, true);
}

// Start of the element that the position names ("" for none).
std::string TagAt(const CXmlDoc& d, int record)
{
    // Record 0 stands for the document, so position 0 means no element and gives "".
    if (!record)
        return "";
    const auto& r = d.Record(record);
    return d.GetText().substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.StartTagLength()));
}

} // namespace

// ---------------------------------------------------------------------------
// Parsing and result texts

TEST(XmlParse, ResultTextsAndValidity)
{
    // Names in messages are cut to 50 bytes, as the two cases built from this 60-byte name show.
    const std::string big(60, 'n');
    struct Case {
        std::string text;
        bool valid;
        std::string result;
    } cases[] = {
        {"<a/>", true, ""},
        {"", false, "Empty document"},
        {"hello", false, "No root element"},
        {"<!-- only a comment -->", false, "No root element"},
        {"<a/><b/>", false, "Root element has sibling"},
        {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
        {"<a><b>", false, "Root element has sibling"},
        {"<a>text", false, "Element 'a' at offset 0 not ended"},
        {"<a><!-- x", false, "Comment at offset 3 unterminated"},
        {"<a>< b/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><!x></a>", false, "Incorrect ! tag at offset 3"},
        {"<a><!-x></a>", false, "Incorrect comment tag at offset 3"},
        {"<a><![x></a>", false, "Incorrect tag at offset 3"},
        {"<a><b", false, "Element tag at offset 3 unterminated"},
        {"<a></a", false, "Element end tag at offset 3 unterminated"},
        {"<a><?pi x", false, "Processing instruction at offset 3 unterminated"},
        {"<a><![CDATA[x", false, "CDATA Section at offset 3 unterminated"},
        {"<a><!DOCTYPE x", false, "Doctype at offset 3 unterminated"},
        {"<a><!ELEMENT x", false, "Doctype at offset 3 unterminated"},
        {"<a><", false, "tag at offset 3 unterminated"},
        {"<a><!", false, "tag at offset 3 unterminated"},
        {"<a><!-", false, "tag at offset 3 unterminated"},
        {"<a><![", false, "tag at offset 3 unterminated"},
        {"<a><!DOCTYPE x [<!D>]></a>", false, "Incorrect ! tag at offset 16"},
        {"<a><!DOCTYPE x [<![x]>]></a>", false, "Incorrect ! tag at offset 16"},
        {"<a></" + big + "></a>", false, "No start tag for end tag '" + big.substr(0, 50) + "' at offset 3"},
        {"<" + big + ">", false, "Element '" + big.substr(0, 50) + "' at offset 0 not ended"},
        // The first problem is kept; later ones do not replace it.
        {"<a>< x></y></a>", false, "Incorrect tag name character at offset 3"},
        // Declaration, comments, a document type and text leave the index alone.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- c -->\r\n"
         "<!DOCTYPE r [ <!ELEMENT r ANY> <!-- > --> <?p > ?> <!ATTLIST r a CDATA \"x>\"> ]>\r\n"
         "<r>text<x/>more<![CDATA[<not/>]]></r>\r\n<!-- tail -->\r\n",
         true, ""},
    };
    // Collect must succeed for every case, broken ones included: the parser always leaves a linked
    // index. After SetText all three positions are reset.
    for (const auto& c : cases) {
        CXmlDoc d;
        EXPECT_EQ(d.SetText(c.text), c.valid) << c.text;
        EXPECT_EQ(d.IsStructureValid(), c.valid) << c.text;
        EXPECT_EQ(d.ResultText(), c.result) << c.text;
        std::vector<xmlcheck::Element> els;
        EXPECT_EQ(xmlcheck::Collect(d, els), "") << c.text;
        // Positions are record indexes, so a sum of 0 means all three are 0.
        EXPECT_EQ(d.ParentPos() + d.MainPos() + d.ChildPos(), 0);
    }
}

TEST(XmlParse, NewDocumentIsEmpty)
{
    CXmlDoc d;
    EXPECT_EQ(d.ResultText(), "Empty document");
    EXPECT_FALSE(d.IsStructureValid());
    // A new document has 8 records. Record 0 is the document itself, so the first free one is 1.
    EXPECT_EQ(d.RecordCapacity(), 8);
    EXPECT_EQ(d.FreeRecord(), 1);
    EXPECT_EQ(d.GetText(), "");
}

TEST(XmlParse, TextEndsAtFirstNul)
{
    CXmlDoc d;
    // The string is 9 bytes with a NUL in the middle; only the part before the NUL becomes text.
    EXPECT_TRUE(d.SetText(std::string("<a/>\0<b/>", 9)));
    EXPECT_EQ(d.GetText(), "<a/>");
}

TEST(XmlParse, RepairsOfUnendedAndStrayTags)
{
    CXmlDoc d;
    // a spans all 10 bytes, including its 4-byte end tag. The unended b spans only its 3-byte
    // start tag and has no end tag. The document record is marked ill formed.
    d.SetText("<a><b></a>");
    const auto& a = d.Record(1);
    const auto& b = d.Record(2);
    EXPECT_EQ(a.length, 10);
    EXPECT_EQ(a.EndTagLength(), 4);
    EXPECT_EQ(b.parent, 1);
    EXPECT_EQ(b.length, 3);
    EXPECT_EQ(b.EndTagLength(), 0);
    EXPECT_TRUE(b.flags & ELEM_UNENDED);
    EXPECT_TRUE(d.Record(0).flags & DOC_ILL_FORMED);

    // The stray </b> closes nothing, so a still ends at its own end tag (11 bytes) and is flagged
    // as having an error.
    d.SetText("<a></b></a>");
    EXPECT_EQ(d.Record(1).length, 11);
    EXPECT_TRUE(d.Record(1).flags & ELEM_HAS_ERROR);

    // Children of an unended element move up behind it.
    d.SetText("<r><u><c/><d></d></r>");
    const int u = d.Record(1).firstChild;
    ASSERT_EQ(TagAt(d, u), "<u>");
    EXPECT_TRUE(d.Record(u).flags & ELEM_UNENDED);
    EXPECT_EQ(d.Record(u).firstChild, 0);
    const int c = d.Record(u).next;
    ASSERT_EQ(TagAt(d, c), "<c/>");
    EXPECT_EQ(d.Record(c).parent, 1);
    EXPECT_FALSE(d.Record(c).flags & ELEM_FIRST);
    const int dd = d.Record(c).next;
    EXPECT_EQ(TagAt(d, dd), "<d>");
    EXPECT_EQ(d.Record(u).prev, dd) << "the first child's previous holds the new last child";
    EXPECT_EQ(d.ResultText(), "End tag 'r' at offset 18 does not match start tag 'u' at offset 3");
    std::vector<xmlcheck::Element> els;
    EXPECT_EQ(xmlcheck::Collect(d, els), "");

    // "<a><b>": b moves up beside a, so the root has a sibling.
    d.SetText("<a><b>");
    EXPECT_EQ(d.Record(1).next, 2);
    EXPECT_EQ(d.Record(2).parent, 0);
}

TEST(XmlParse, DeepUnendedNestingAndStrayEndTags)
{
    // 200 unended elements inside r, stray end tags among them: every one
    // ends up a child of r, in text order, and the first problem is reported.
    std::string text = "<r>";
    for (int i = 0; i < 200; ++i)
        text += "<a" + std::to_string(i) + ">";
    const int stray = static_cast<int>(text.size());
    for (int i = 0; i < 10; ++i)
        text += "</b>";
    text += "<c/></r>";
    CXmlDoc d;
    EXPECT_FALSE(d.SetText(text));
    EXPECT_EQ(d.ResultText(), "No start tag for end tag 'b' at offset " + std::to_string(stray));
    std::vector<xmlcheck::Element> els;
    ASSERT_EQ(xmlcheck::Collect(d, els), "");
    ASSERT_EQ(els.size(), 202u); // r, the 200 and c
    EXPECT_EQ(els[0].parent, -1);
    for (std::size_t k = 1; k < els.size(); ++k) {
        EXPECT_EQ(els[k].parent, 0) << "at " << els[k].start;
        EXPECT_EQ(els[k].first, k == 1);
    }
    // r's end tag still matches, so r covers the whole text.
    EXPECT_EQ(d.Record(1).length, static_cast<int>(text.size()));
    // A name that is open deep down still matches.
    text = "<r>";
    for (int i = 0; i < 100; ++i)
        text += "<a>";
    text += "</r>";
    d.SetText(text);
    EXPECT_EQ(d.ResultText(),
              "End tag 'r' at offset " + std::to_string(text.size() - 3) +
                  " does not match start tag 'a' at offset 300");
    EXPECT_EQ(d.Record(1).EndTagLength(), 4);
}

TEST(XmlParse, TagsTooLongForTheRecord)
{
    // An end tag of more than 1,023 bytes cannot be recorded: it closes nothing.
    const std::string name(1100, 'n');
    CXmlDoc d;
    // The start tag takes 1 + 1100 + 1 = 1102 bytes, so the end tag begins at offset 1102. The end
    // tag closes nothing and leaves the element unended.
    EXPECT_FALSE(d.SetText("<" + name + "></" + name + ">"));
    EXPECT_EQ(d.ResultText(), "No start tag for end tag '" + name.substr(0, 50) + "' at offset 1102");
    EXPECT_TRUE(d.Record(1).flags & ELEM_UNENDED);
    // A start tag of more than 4,194,303 bytes is a problem node, not an element.
    const std::string huge = "<r><e v='" + std::string(4200000, 'x') + "'/></r>";
    EXPECT_FALSE(d.SetText(huge));
    EXPECT_EQ(d.ResultText(), "Incorrect tag length at offset 3");
    EXPECT_EQ(d.Record(1).firstChild, 0);
}

TEST(XmlParse, SelfClosingTags)
{
    // A slash makes the element empty only when it directly follows the name or a quoted value and
    // '>' comes right after it. A slash after an unquoted value, after a bare name, or before a
    // space does not, and neither does '/>' inside quotes. In every case the node spans the whole
    // tag.
    struct Case {
        const char* text;
        bool empty;
    } cases[] = {
        {"<a/>", true},      {"<a />", true},   {"<a b='1'/>", true}, {"<a b=\"1\"/>", true},
        {"<a b=1/>", false}, {"<a b/>", false}, {"<a/ >", false},     {"<a b='/>'>", false},
    };
    for (const auto& c : cases) {
        CXmlDoc d;
        d.SetText(c.text);
        TokenCursor cur;
        NodeInfo node;
        EXPECT_EQ(d.ScanToken(cur, node), NODE_ELEMENT) << c.text;
        EXPECT_EQ(node.length, static_cast<int>(std::strlen(c.text))) << c.text;
        EXPECT_EQ((node.flags & NODE_EMPTY_ELEMENT) != 0, c.empty) << c.text;
        EXPECT_EQ(node.text, "a");
    }
    CXmlDoc d;
    EXPECT_TRUE(d.SetText("<a/>"));
    // For an empty element the start tag is the whole element.
    EXPECT_EQ(d.Record(1).StartTagLength(), d.Record(1).length);
}

TEST(XmlParse, ScannerNodeKinds)
{
    CXmlDoc d;
    // ScanToken reads one token after another from a fresh cursor, each starting where the last
    // one ended, until NODE_END. <!ENTITY is reported as a document type node, like <!DOCTYPE.
    d.SetText(" \r\n<?xml v='1'?>text<!-- c --><![CDATA[x]]><!DOCTYPE r><!ENTITY e 'v'></r><r/>\t");
    const int expected[] = {NODE_WHITESPACE, NODE_PI,      NODE_TEXT,    NODE_COMMENT,    NODE_CDATA, NODE_DOCTYPE,
                            NODE_DOCTYPE,    NODE_END_TAG, NODE_ELEMENT, NODE_WHITESPACE, NODE_END};
    TokenCursor c;
    NodeInfo n;
    int at = 0;
    for (int kind : expected) {
        EXPECT_EQ(d.ScanToken(c, n), kind) << "node at " << at;
        EXPECT_EQ(n.start, at);
        at += n.length;
    }
    EXPECT_EQ(at, static_cast<int>(d.GetText().size()));
    // "<?>" does not end at its own '>' wherever it stands.
    for (const char* text : {"<?>x?><r/>", "<r/><?>x?>"}) {
        d.SetText(text);
        TokenCursor cc;
        while (d.ScanToken(cc, n) != NODE_PI) {
        }
        EXPECT_EQ(n.length, 6) << text;
    }
}

TEST(XmlParse, DoubleByteCharactersNeverEndNamesOrValues)
{
    CXmlDoc d;
    // The apostrophe after 0x81 is that character's second byte.
    ASSERT_TRUE(d.SetText("<r a='\x81'b'/>"));
    EXPECT_TRUE(d.FindNextElement());
    // The value keeps the apostrophe, because the apostrophe belongs to the character that the
    // lead byte starts.
    EXPECT_EQ(d.GetAttribute("a"), "\x81'b");
    // 0x95 0x5C ends in a backslash, 0x81 0x2F in a slash.
    ASSERT_TRUE(d.SetText("<\x95\x5C><\x81/ x=\"\x81\"\"/></\x95\x5C>"));
    EXPECT_TRUE(d.FindNextElement("\x95\x5C"));
    // The name ending in a slash byte still matches, because that slash is a second byte and does
    // not close the tag.
    EXPECT_TRUE(d.FindNextChild("\x81/"));
    EXPECT_EQ(d.GetChildAttribute("x"), "\x81\"");
}

TEST(XmlParse, RecordArrayGrowsBySegments)
{
    CXmlDoc d;
    EXPECT_EQ(d.RecordCapacity(), 8);
    // 5 fits in the 8 records, so nothing grows.
    d.GrowRecords(5);
    EXPECT_EQ(d.RecordCapacity(), 8);
    d.GrowRecords(1000000); // capped: one new segment per step, filled
    // The steps show segments of 65,536 records: 131072, then 131072 + 65536 = 196608. A request
    // within one segment of the capacity is met exactly, as 200000 is.
    EXPECT_EQ(d.RecordCapacity(), 131072);
    d.GrowRecords(300000); // capped again
    EXPECT_EQ(d.RecordCapacity(), 196608);
    d.GrowRecords(200000);
    EXPECT_EQ(d.RecordCapacity(), 200000);

    // A document with more elements than one segment holds.
    std::string text = "<r>";
    for (int i = 0; i < 70000; ++i)
        text += "<c/>";
    text += "</r>";
    CXmlDoc big;
    ASSERT_TRUE(big.SetText(text));
    // Record 0 for the document, 1 for r and 70000 for the c elements: the next free record is
    // 70002.
    EXPECT_EQ(big.FreeRecord(), 70002);
    EXPECT_TRUE(big.FindNextElement());
    int n = 0;
    while (big.FindNextChild("c"))
        ++n;
    EXPECT_EQ(n, 70000);
    // The last c is the 70000th child, at offset 3 after "<r>" plus 69999 earlier 4-byte "<c/>"
    // tags.
    EXPECT_EQ(big.Record(70001).start, 3 + 69999 * 4);
}

// ---------------------------------------------------------------------------
// Navigation and attributes

TEST(XmlNavigate, ElementsChildrenEnterLeave)
{
    CXmlDoc d;
    // With two roots, FindNextElement steps through the document-level siblings in turn.
    d.SetText("<a/><b/>");
    EXPECT_TRUE(d.FindNextElement());
    EXPECT_EQ(TagAt(d, d.MainPos()), "<a/>");
    EXPECT_TRUE(d.FindNextElement());
    EXPECT_EQ(TagAt(d, d.MainPos()), "<b/>");
    EXPECT_FALSE(d.FindNextElement());
    EXPECT_EQ(TagAt(d, d.MainPos()), "<b/>") << "a failed move keeps the positions";

    d.SetText("<root><x/><User n='1'/><Users n='x'/><User n='2'/></root>");
    d.RewindMain();
    // FindNextChild at the document level first moves to the root.
    EXPECT_TRUE(d.FindNextChild("User"));
    EXPECT_EQ(d.GetChildAttribute("n"), "1");
    EXPECT_TRUE(d.FindNextChild("User"));
    EXPECT_EQ(d.GetChildAttribute("n"), "2");
    EXPECT_FALSE(d.FindNextChild("User"));
    EXPECT_EQ(d.GetChildAttribute("n"), "2");

    d.RewindMain();
    EXPECT_FALSE(d.FindNextElement("UserInfo"));
    EXPECT_TRUE(d.FindNextElement("root"));
    EXPECT_TRUE(d.FindNextChild("User"));
    const int child = d.ChildPos();
    // Entering shifts the positions down (parent takes main, main takes child, child becomes 0),
    // and leaving shifts them back. At document level there is nothing to leave.
    EXPECT_TRUE(d.EnterElement());
    EXPECT_EQ(d.ParentPos(), 1);
    EXPECT_EQ(d.MainPos(), child);
    EXPECT_EQ(d.ChildPos(), 0);
    EXPECT_EQ(d.GetAttribute("n"), "1");
    EXPECT_TRUE(d.LeaveElement());
    EXPECT_EQ(d.ParentPos(), 0);
    EXPECT_EQ(d.MainPos(), 1);
    EXPECT_EQ(d.ChildPos(), child);
    EXPECT_FALSE(d.LeaveElement());

    // The name rule: a name may go on with ' ', '=', '/', '[' or ']' past the tag name.
    d.SetText("<r><ab/><a/></r>");
    d.FindNextElement();
    // "ab" is passed over because the character after "a" is 'b', which may not follow the name.
    EXPECT_TRUE(d.FindNextChild("a"));
    EXPECT_EQ(TagAt(d, d.ChildPos()), "<a/>");
    d.RewindMain();
    d.FindNextElement();
    EXPECT_TRUE(d.FindNextChild("a[1]"));
    EXPECT_EQ(TagAt(d, d.ChildPos()), "<a/>");
}

TEST(XmlNavigate, AttributeValues)
{
    CXmlDoc d;
    // An unquoted value runs to the next space. A bare attribute returns its own name. Names are
    // case-sensitive. Unknown or empty names give "".
    d.SetText("<x p='1' q = '2' r=3 s>");
    ASSERT_TRUE(d.FindNextElement());
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {{"p", "1"}, {"q", "2"}, {"r", "3"}, {"s", "s"}, {"t", ""}, {"P", ""}, {"x", ""}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(d.GetAttribute(c.name), c.value) << c.name;
    EXPECT_EQ(d.GetChildAttribute("p"), "") << "no child position";

    // Attribute reading stays inside the start tag.
    d.SetText("<r a b='x><c a='2'/></r>");
    ASSERT_TRUE(d.FindNextElement());
    EXPECT_EQ(d.GetAttribute("c"), "");
}

TEST(XmlNavigate, DecodeReferences)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"&lt;&amp;&gt;&apos;&quot;", "<&>'\""},
        {"&#65;&#x41;&#X41;&AMP;", "AAA&"},
        {"&amp", "&amp"},
        {"&unknown;", "&unknown;"},
        {"&#0;", "&#0;"},
        {"&averyverylongname;", "&averyverylongname;"},
        {"&#65601;", "A"},
        {"&#65536;", "&#65536;"},
        {"&#x4E2D;&#20013;", "\xD6\xD0\xD6\xD0"}, // 中
        {"&oslash;&Oslash;", "&oslash;&Oslash;"}, // U+00D8 is not in GBK
        {"&alpha;&ALPHA;", "\xA6\xA1\xA6\xA1"},   // both U+0391
        {"&times;", "\xA1\xC1"},
        {"&#xD800;", "&#xD800;"},
        {"a&\xD6\xD0;", "a&\xD6\xD0;"},
        {"\x95\x5C&amp;", "\x95\x5C&"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CXmlDoc::DecodeText(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// Changes

TEST(XmlEdit, AddToTagOnlyAndHollowRoots)
{
    // Both forms become the root's start tag, \r\n, the new child, \r\n and the end tag.
    for (const char* installed : {"<UserInfo/>", "<UserInfo></UserInfo>"}) {
        CXmlDoc d;
        ASSERT_TRUE(d.SetText(installed));
        d.RewindMain();
        ASSERT_TRUE(d.FindNextElement());
        ASSERT_TRUE(d.EnterElement());
        ASSERT_TRUE(d.AppendElement("User"));
        ASSERT_TRUE(d.SetAttribute("UserID", "8001"));
        ASSERT_TRUE(d.LeaveElement());
        EXPECT_EQ(d.GetText(), "<UserInfo>\r\n<User UserID=\"8001\"/>\r\n</UserInfo>") << installed;
        EXPECT_EQ(Consistency(d), "") << installed;
        EXPECT_TRUE(d.IsStructureValid());
    }
    // An unended element gets its end tag.
    CXmlDoc d;
    d.SetText("<r><u></r>");
    d.FindNextElement();
    d.FindNextChild("u");
    d.EnterElement(); // (r, u, 0)
    d.EnterElement(); // (u, 0, 0)
    ASSERT_TRUE(d.AppendElement("n"));
    // u gets an end tag after the new child, while the stray </r> keeps closing r.
    EXPECT_EQ(d.GetText(), "<r><u>\r\n<n/>\r\n</u></r>");
    // The text is now well formed, but the flags set while parsing are kept; only a fresh parse
    // would clear them.
    EXPECT_TRUE(d.IsStructureValid() == false) << "flags of the parse stay";
    EXPECT_EQ(xmlcheck::CompareWithFreshParse(d, true), "");
}

TEST(XmlEdit, PlacesNewElements)
{
    // Appending places the new element after the main element, or as the last child when there is
    // no main. Inserting places it before the main element, or as the first child. A \r\n follows
    // the new element, and the new element becomes the main position.
    struct Case {
        const char* text;
        const char* child; // main position on this child of the root; "" = none (entered root)
        bool before;
        const char* expected;
    } cases[] = {
        {"<r>\r\n<a/>\r\n</r>", "", false, "<r>\r\n<a/>\r\n<n/>\r\n</r>"},
        {"<r>\r\n<a/>\r\n</r>", "", true, "<r>\r\n<n/>\r\n<a/>\r\n</r>"},
        {"<r><a/><b/></r>", "a", false, "<r><a/><n/>\r\n<b/></r>"},
        {"<r><a/><b/></r>", "b", true, "<r><a/><n/>\r\n<b/></r>"},
        {"<r><a/>text</r>", "a", false, "<r><a/><n/>\r\ntext</r>"},
        {"<r>  text</r>", "", true, "<r><n/>\r\n  text</r>"},
        {"<r><a><x/></a></r>", "a", false, "<r><a><x/></a><n/>\r\n</r>"},
    };
    for (const auto& c : cases) {
        CXmlDoc d;
        ASSERT_TRUE(d.SetText(c.text));
        d.FindNextElement();
        if (*c.child) {
            d.EnterElement();
            ASSERT_TRUE(d.FindNextElement(c.child)) << c.text;
        } else {
            d.EnterElement();
        }
        ASSERT_TRUE(c.before ? d.InsertElementBefore("n") : d.AppendElement("n")) << c.text;
        EXPECT_EQ(d.GetText(), c.expected) << c.text;
        EXPECT_EQ(TagAt(d, d.MainPos()), "<n/>");
        EXPECT_EQ(Consistency(d), "") << c.text;
    }
}

TEST(XmlEdit, InsertBeforeKeepsNewestFirst)
{
    CXmlDoc d;
    d.SetText("<r>\r\n<a/>\r\n</r>");
    // Each round re-enters the root with no main position, so every insert goes in as the first
    // child.
    for (const char* name : {"x", "y", "z"}) {
        d.RewindMain();
        d.FindNextElement();
        d.EnterElement();
        ASSERT_TRUE(d.InsertElementBefore(name));
        ASSERT_TRUE(d.LeaveElement());
    }
    EXPECT_EQ(d.GetText(), "<r>\r\n<z/>\r\n<y/>\r\n<x/>\r\n<a/>\r\n</r>");
    EXPECT_EQ(Consistency(d), "");
}

TEST(XmlEdit, DocumentLevelAdditions)
{
    CXmlDoc d;
    d.SetText("");
    // At document level on an empty text, the new element becomes the root, followed by \r\n. A
    // second one is its sibling, so the structure is no longer valid, but the index stays
    // consistent.
    ASSERT_TRUE(d.AppendElement("r"));
    EXPECT_EQ(d.GetText(), "<r/>\r\n");
    EXPECT_TRUE(d.IsStructureValid());
    EXPECT_EQ(Consistency(d), "");
    ASSERT_TRUE(d.AppendElement("s"));
    EXPECT_EQ(d.GetText(), "<r/>\r\n<s/>\r\n");
    EXPECT_FALSE(d.IsStructureValid());
    EXPECT_EQ(Consistency(d), "");

    // A lone lead byte at the end of the text would swallow the new '<'.
    d.SetText("<r/>\x81");
    EXPECT_FALSE(d.AppendElement("n"));
    EXPECT_EQ(d.GetText(), "<r/>\x81");
}

TEST(XmlEdit, RejectsNamesThatDoNotMakeOneEmptyElement)
{
    // Each of these names would not give exactly one empty element, so the text is left as it was.
    for (const char* name : {"", "a b", "a>", "a/b", "/a", "1a", "\x81"}) {
        CXmlDoc d;
        d.SetText("<r/>");
        d.FindNextElement();
        d.EnterElement();
        EXPECT_FALSE(d.AppendElement(name)) << name;
        EXPECT_EQ(d.GetText(), "<r/>");
    }
}

TEST(XmlEdit, SetAttribute)
{
    CXmlDoc d;
    d.SetText("<r><e/></r>");
    d.FindNextElement();
    d.FindNextChild();
    d.EnterElement();
    const std::string tricky = "a<b&c\"d'e>f\xD6\xD0";
    ASSERT_TRUE(d.SetAttribute("v", tricky));
    ASSERT_TRUE(d.SetAttribute("n", -5));
    // New attributes go at the end of the start tag, before "/>". All five special characters are
    // escaped, the GBK bytes are kept, and the integer is written in decimal.
    EXPECT_EQ(d.GetText(), "<r><e v=\"a&lt;b&amp;c&quot;d&apos;e&gt;f\xD6\xD0\" n=\"-5\"/></r>");
    EXPECT_EQ(d.GetAttribute("v"), tricky);
    EXPECT_EQ(d.GetAttribute("n"), "-5");
    EXPECT_EQ(Consistency(d), "");

    // Existing values are rewritten double-quoted, whatever their quoting.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"<r><e a='1' b='x'/><f/></r>", "<r><e a=\"2\" b='x'/><f/></r>"},
        {"<r><e a=1 b='x'/><f/></r>", "<r><e a=\"2\" b='x'/><f/></r>"},
        {"<r><e a = \"1\"></e><f/></r>", "<r><e a = \"2\"></e><f/></r>"},
        {"<r><e b /><f/></r>", "<r><e b a=\"2\" /><f/></r>"},
        {"<r><e a /><f/></r>", "<r><e a=\"2\" /><f/></r>"},
        {"<r><e><g/></e><f/></r>", "<r><e a=\"2\"><g/></e><f/></r>"},
    };
    for (const auto& c : cases) {
        CXmlDoc e;
        ASSERT_TRUE(e.SetText(c.text));
        e.FindNextElement();
        e.FindNextChild("e");
        e.EnterElement();
        ASSERT_TRUE(e.SetAttribute("a", "2")) << c.text;
        EXPECT_EQ(e.GetText(), c.expected) << c.text;
        EXPECT_EQ(e.GetAttribute("a"), "2");
        EXPECT_EQ(Consistency(e), "") << c.text;
    }

    // Without a main position, or with a name that would break the tag: nothing changes.
    CXmlDoc e;
    e.SetText("<r/>");
    EXPECT_FALSE(e.SetAttribute("a", "1"));
    e.FindNextElement();
    EXPECT_FALSE(e.SetAttribute("a>", "1"));
    EXPECT_FALSE(e.SetAttribute("", "1"));
    // A value ending in a lone lead byte would swallow its closing quote.
    EXPECT_FALSE(e.SetAttribute("a", "x\x81"));
    EXPECT_EQ(e.GetText(), "<r/>");
    // A lead byte followed by its second byte is a whole character, so the value is accepted.
    EXPECT_TRUE(e.SetAttribute("a", "x\x81\x40"));
    EXPECT_EQ(e.GetAttribute("a"), "x\x81\x40");
}

TEST(XmlEdit, RemoveChild)
{
    struct Case {
        // The removed child takes any whitespace that directly follows it, but not text: the space
        // after A and the \r\n go, while "text" stays.
        const char* text;
        const char* expected;
    } cases[] = {
        {"<X>\r\n<A/>\r\n</X>", "<X>\r\n</X>"},
        {"<X><A/>text</X>", "<X>text</X>"},
        {"<X><A><B/></A> <C/></X>", "<X><C/></X>"},
        {"<X><B/><A x='1'>t</A>\r\n</X>", "<X><B/></X>"},
    };
    for (const auto& c : cases) {
        CXmlDoc d;
        ASSERT_TRUE(d.SetText(c.text));
        d.FindNextElement();
        ASSERT_TRUE(d.FindNextChild("A"));
        ASSERT_TRUE(d.RemoveChild());
        EXPECT_EQ(d.GetText(), c.expected) << c.text;
        EXPECT_EQ(Consistency(d), "") << c.text;
    }
    // A remove loop visits every child of the name once.
    CXmlDoc d;
    d.SetText("<r>\r\n<A/>\r\n<A/>\r\n<b/>\r\n<A/>\r\n<A/>\r\n</r>");
    d.FindNextElement();
    // After a removal, the next FindNextChild goes on with the following sibling, so the loop
    // removes each A once and keeps b.
    while (d.FindNextChild("A"))
        ASSERT_TRUE(d.RemoveChild());
    EXPECT_EQ(d.GetText(), "<r>\r\n<b/>\r\n</r>");
    EXPECT_EQ(Consistency(d), "");
    CXmlDoc fresh;
    fresh.SetText("<r><A/></r>");
    fresh.FindNextElement();
    EXPECT_FALSE(fresh.RemoveChild()) << "no child position";
}

// Removing all children of a name at once leaves the text, records and positions
// that the loop of FindNextChild and RemoveChild leaves.
TEST(XmlEdit, RemoveChildrenEqualsTheOneByOneLoop)
{
    struct Case {
        const char* text;
        const char* name;
        int skip; // children passed with FindNextChild() before removing
        const char* expected;
    } cases[] = {
        {"<r>\r\n<A/>\r\n<A/>\r\n<b/>\r\n<A/>\r\n<A/>\r\n</r>", "A", 0, "<r>\r\n<b/>\r\n</r>"},
        {"<X>\r\n<A/>\r\n</X>", "A", 0, "<X>\r\n</X>"},
        {"<X><A/>text<A/> <b><A/><c/></b>\t<A x='>'>t<A/></A>\r\n</X>\r\n", "A", 0, "<X>text<b><A/><c/></b>\t</X>\r\n"},
        {"<r><a/><b><c/></b><a/><b><c><d/></c></b><a/></r>", "a", 0, "<r><b><c/></b><b><c><d/></c></b></r>"},
        {"<r><a/><b/><a/><b/></r>", "a", 1, "<r><a/><b/><b/></r>"},
        {"<r><a/><b/><c/></r>", "", 0, "<r></r>"},
        {"<r><a/><b/><c/></r>", "", 2, "<r><a/><b/></r>"},
        {"<r><b/></r>", "a", 0, "<r><b/></r>"},
        {"<r><User UserID='1'/><Users/><User/></r>", "User", 0, "<r><Users/></r>"},
        {"<r><a/><u>unended<a/></r>", "a", 0, nullptr}, // repaired while parsed
        {"<?xml version='1.0'?>\r\n<r>\r\n<a/>\r\n</r>\r\n<!-- c -->\r\n<s><a/></s>", "a", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CXmlDoc bulk, single;
        bulk.SetText(c.text);
        single.SetText(c.text);
        for (CXmlDoc* d : {&bulk, &single}) {
            d->FindNextElement();
            for (int k = 0; k < c.skip; ++k)
                d->FindNextChild();
        }
        int removed = 0;
        while (single.FindNextChild(c.name)) {
            single.RemoveChild();
            ++removed;
        }
        // The count returned must equal the number of removals the loop made.
        EXPECT_EQ(bulk.RemoveChildren(c.name), removed);
        if (c.expected) {
            EXPECT_EQ(bulk.GetText(), c.expected);
            EXPECT_EQ(Consistency(bulk), "");
        }
        EXPECT_EQ(bulk.GetText(), single.GetText());
        std::vector<xmlcheck::Element> a, b;
        EXPECT_EQ(xmlcheck::Collect(bulk, a), "");
        xmlcheck::Collect(single, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(bulk.ParentPos(), single.ParentPos());
        EXPECT_EQ(bulk.MainPos(), single.MainPos());
        EXPECT_EQ(bulk.ChildPos(), single.ChildPos());
        // Both go on alike.
        EXPECT_EQ(bulk.AppendElement("n"), single.AppendElement("n"));
        EXPECT_EQ(bulk.GetText(), single.GetText());
    }
    CXmlDoc empty;
    EXPECT_EQ(empty.RemoveChildren(""), 0);
}

TEST(XmlEdit, EscapeText)
{
    // Flag 0 escapes only <, & and >; ESCAPE_QUOTES also escapes both quotes.
    EXPECT_EQ(CXmlDoc::EscapeText("<&>'\"", 0), "&lt;&amp;&gt;'\"");
    EXPECT_EQ(CXmlDoc::EscapeText("<&>'\"", ESCAPE_QUOTES), "&lt;&amp;&gt;&apos;&quot;");
    EXPECT_EQ(CXmlDoc::EscapeText("\x81<\x95\x5C", 0), "\x81<\x95\x5C") << "a second byte is never escaped";
}

// ---------------------------------------------------------------------------
// Files

class XmlFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the settings tests, mkdtemp fills in the template in place, and TearDown removes
        // the whole folder.
        char tmpl[] = "/tmp/velkor-xml-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string Path(const char* name) const { return dir + "/" + name; }
    static void Write(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string dir;
};

TEST_F(XmlFile, EncodingsOnReadAndWrite)
{
    // With no declaration, or one naming utf-8, the file is read as UTF-8. GB2312 and "UTF8"
    // (spelled without the hyphen) keep their bytes as they are. Saving converts back the same
    // way, so the bytes on disk round-trip. The result text is the file's size in bytes.
    struct Case {
        std::string file; // bytes on disk
        std::string text; // the document's text (GBK)
    } cases[] = {
        {"<r a=\"中\"/>", "<r a=\"\xD6\xD0\"/>"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r a=\"中\"/>",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><r a=\"\xD6\xD0\"/>"},
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><r a=\"\xD6\xD0\"/>",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?><r a=\"\xD6\xD0\"/>"},
        {"<?xml version=\"1.0\" encoding='UTF8'?><r a=\"\xD6\xD0\"/>",
         "<?xml version=\"1.0\" encoding='UTF8'?><r a=\"\xD6\xD0\"/>"},
    };
    for (const auto& c : cases) {
        const std::string path = Path("f.xml");
        Write(path, c.file);
        CXmlDoc d;
        ASSERT_TRUE(d.LoadFile(path)) << d.ResultText();
        EXPECT_EQ(d.GetText(), c.text);
        EXPECT_EQ(d.ResultText(), std::to_string(c.file.size()) + " bytes");
        // The file is deleted first, so SaveFile has to create it.
        std::remove(path.c_str());
        ASSERT_TRUE(d.SaveFile(path));
        EXPECT_EQ(Read(path), c.file);
        EXPECT_EQ(d.ResultText(), std::to_string(c.file.size()) + " bytes");
    }
}

TEST_F(XmlFile, LoadResults)
{
    const std::string path = Path("f.xml");
    Write(path, "<a/><b/>");
    CXmlDoc d;
    EXPECT_FALSE(d.LoadFile(path));
    // A parse failure returns false but keeps the text, and the result text puts the parse message
    // after the byte count.
    EXPECT_EQ(d.ResultText(), "8 bytes, Root element has sibling");
    EXPECT_EQ(d.GetText(), "<a/><b/>");

    Write(path, "<r a=\"\xF0\x9F\x98\x80\"/>");
    EXPECT_TRUE(d.LoadFile(path));
    // These 13 bytes (6 + 4 + 3) contain a sequence that does not convert. It becomes '?', and the
    // load still succeeds while noting the loss.
    EXPECT_EQ(d.ResultText(), "13 bytes (chars lost in conversion!)");
    EXPECT_EQ(d.GetText(), "<r a=\"?\"/>");

    // Bytes after a NUL are not text.
    Write(path, std::string("<?xml encoding='GBK'?><r/>\0<x/>", 30));
    EXPECT_TRUE(d.LoadFile(path));
    EXPECT_EQ(d.GetText(), "<?xml encoding='GBK'?><r/>");
    // All 30 bytes are counted, but the text stops at the NUL.
    EXPECT_EQ(d.ResultText(), "30 bytes");

    Write(path, "\xEF\xBB\xBF<r/>");
    EXPECT_TRUE(d.LoadFile(path));
    EXPECT_EQ(d.GetText(), "<r/>") << "a byte-order mark is dropped";
    // The 3-byte mark plus the 4-byte element make 7 bytes.
    EXPECT_EQ(d.ResultText(), "7 bytes");

    // A missing file keeps the document that was loaded.
    d.SetText("<keep/>");
    d.FindNextElement();
    // A failed open keeps both the text and the positions. The result text is the system's error
    // message.
    EXPECT_FALSE(d.LoadFile(Path("missing.xml")));
    EXPECT_EQ(d.ResultText(), "No such file or directory");
    EXPECT_EQ(d.GetText(), "<keep/>");
    EXPECT_EQ(d.MainPos(), 1);
    EXPECT_FALSE(d.LoadFile(dir));
    EXPECT_EQ(d.ResultText(), "Is a directory");
    EXPECT_EQ(d.GetText(), "<keep/>");
}

TEST_F(XmlFile, EmptyDocumentRoundTrip)
{
    const std::string path = Path("e.xml");
    CXmlDoc d;
    // An empty document saves as a 0-byte file, and loading that file fails as an empty document.
    EXPECT_TRUE(d.SaveFile(path));
    EXPECT_EQ(d.ResultText(), "0 bytes");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(d.LoadFile(path));
    EXPECT_EQ(d.ResultText(), "0 bytes, Empty document");
}

TEST_F(XmlFile, SaveIsAtomicAndOwnerOnly)
{
    const std::string path = Path("s.xml");
    Write(path, "old");
    chmod(path.c_str(), 0644);
    CXmlDoc d;
    d.SetText("<r/>");
    ASSERT_TRUE(d.SaveFile(path));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The old file was 0644, but the saved file must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(path), "<r/>");

    // Through a link the file it names is replaced and the link stays.
    const std::string link = Path("link.xml");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    d.SetText("<s/>");
    // The file the link names gets the new text, and lstat confirms the link itself is still a
    // link.
    ASSERT_TRUE(d.SaveFile(link));
    EXPECT_EQ(Read(path), "<s/>");
    struct stat lst {};
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));

    // Failures leave the old file and no temporary file behind.
    EXPECT_FALSE(d.SaveFile(Path("no-such-dir/x.xml")));
    EXPECT_EQ(d.ResultText(), "No such file or directory");
    EXPECT_FALSE(d.SaveFile(dir));
    EXPECT_EQ(d.ResultText(), "Is a directory");

    // A write that fails part way (file size limit) keeps the old content.
    std::string large = "<r>";
    large += std::string(100000, 'x');
    large += "</r>";
    d.SetText(large);
    // SIGXFSZ is ignored, so going past RLIMIT_FSIZE makes the write fail with "File too large"
    // instead of killing the process. The 4096-byte limit is far below the text of about 100,000
    // bytes. Both settings are restored before any check, so a failure cannot leave them in place.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    const bool saved_ok = d.SaveFile(path);
    const std::string text = d.ResultText();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(text, "File too large");
    EXPECT_EQ(Read(path), "<s/>");

    // Only s.xml and link.xml may remain, so every failed save above removed its temporary file.
    int entries = 0;
    if (DIR* dd = opendir(dir.c_str())) {
        while (auto* e = readdir(dd))
            entries += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(dd);
    }
    EXPECT_EQ(entries, 2) << "s.xml and link.xml only";
}

// Temporary files of saves that were interrupted (the process killed) are
// removed by the next save of that file; a save in progress keeps its own.
TEST_F(XmlFile, NextSaveSweepsStaleTemporaryFiles)
{
    const std::string path = Path("Call.xml");
    Write(path, "<old/>");
    // Swept names are '.', the file's name, '.', and six letters or digits. The kept names show
    // that five or seven characters, an underscore, another file's name (with case counted), a
    // missing leading dot, a directory and a locked file are all left alone.
    const std::vector<std::string> stale = {".Call.xml.AbC123", ".Call.xml.000000", ".Call.xml.zzzzzz"};
    for (const auto& name : stale)
        Write(Path(name.c_str()), "<partial");
    const std::vector<std::string> kept = {
        ".Call.xml.AbC12", // not the naming of a save
        ".Call.xml.AbC1234", ".Call.xml.AbC_23",
        ".call.xml.AbC123", // another file's
        ".Login.xml.AbC123", "Call.xml.AbC123",
        ".Call.xml.Held12", // a save in progress holds it
    };
    for (const auto& name : kept)
        Write(Path(name.c_str()), "x");
    ASSERT_EQ(mkdir(Path(".Call.xml.Dir123").c_str(), 0700), 0); // not a file
    // flock on a second descriptor holds the lock during the save, so the sweep must pass over
    // this file.
    const int held = open(Path(".Call.xml.Held12").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    CXmlDoc d;
    d.SetText("<new/>");
    ASSERT_TRUE(d.SaveFile(path));
    close(held);
    EXPECT_EQ(Read(path), "<new/>");
    std::vector<std::string> names;
    if (DIR* dd = opendir(dir.c_str())) {
        while (auto* e = readdir(dd))
            names.push_back(e->d_name);
        closedir(dd);
    }
    for (const auto& name : stale)
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    for (const auto& name : kept)
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
    // There are 7 kept names plus ".", "..", Call.xml and the directory.
    EXPECT_EQ(names.size(), kept.size() + 4) << ". .. Call.xml and the folder";

    // Saving through a relative name sweeps the working folder.
    Write(Path(".Call.xml.Rel123"), "<partial");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    const bool ok = d.SaveFile("Call.xml");
    // The leftover's name is relative, so it has to be checked before changing back to the saved
    // folder.
    const bool swept = access(".Call.xml.Rel123", F_OK) != 0;
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(swept);
}

TEST(XmlFileDecl, DeclaredEncoding)
{
    // The declaration counts only at the start of the text (after whitespace) and only when it is
    // complete. An encoding attribute elsewhere gives "".
    struct Case {
        const char* text;
        const char* encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"GB2312\"?><r/>", "GB2312"},
        {"  <?xml encoding='utf-8' ?>", "utf-8"},
        {"<?xml version=\"1.0\"?><r encoding='x'/>", ""},
        {"<r/><?xml encoding='GBK'?>", ""},
        {"<?xml encoding='GBK'", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CXmlDoc::DeclaredEncoding(c.text), c.encoding) << c.text;
}
