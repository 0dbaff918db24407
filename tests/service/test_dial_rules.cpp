/*
 * Pins, through example tables, what numberVerdict and legVerdict return for a number and a
 * balance text, and the texts verdictText and legRefusalText give for each Verdict. The main
 * window checks emptiness, a minimum of four bytes, the leading zero, digits and then the balance.
 * A leg checks the balance before anything of the number, needs nine bytes, and tests digits
 * before the leading zero.
 */
#include "service/dial_rules.h"

#include "platform/gbk.h"

#include <gtest/gtest.h>

using namespace velkor::service;
using velkor::gbk::lit;

namespace {

// Chooses which of the two verdict functions a row is run through; it exists only in this test.
enum class Window { Main, Leg };

} // namespace

TEST(DialRules, EveryExampleGetsItsVerdictInEachWindow)
{
    struct Case {
        Window window;
        std::string number;
        // The balance is passed as raw text, so rows cover empty, non-numeric, nan and
        // trailing-unit forms such as 0.1yuan.
        const char* balance;
        Verdict verdict;
    } cases[] = {
        // The main window: length, leading zero, digits, then the balance.
        {Window::Main, "", "5", Verdict::Empty},
        {Window::Main, "012", "5", Verdict::TooShort},
        {Window::Main, lit("中"), "5", Verdict::TooShort}, // two bytes
        {Window::Main, "0123", "5", Verdict::Accepted},
        {Window::Main, "13912345678", "5", Verdict::NeedsLeadingZero},
        {Window::Main, "013912345678", "5", Verdict::Accepted},
        {Window::Main, "9000", "5", Verdict::NeedsLeadingZero},
        {Window::Main, "90000", "0", Verdict::Accepted},
        {Window::Main, "90006", "", Verdict::Accepted},
        {Window::Main, "0755-123456", "5", Verdict::NotAllDigits},
        {Window::Main, "0123 ", "5", Verdict::NotAllDigits},
        {Window::Main, " 0123", "5", Verdict::NeedsLeadingZero}, // the zero rule comes first
        {Window::Main, "*123", "5", Verdict::NeedsLeadingZero},
        {Window::Main, "0*12", "5", Verdict::NotAllDigits},
        {Window::Main, "0123", "0.11", Verdict::BalanceTooLow},
        {Window::Main, "0123", "0.12", Verdict::Accepted},
        {Window::Main, "0123", "", Verdict::BalanceTooLow},
        {Window::Main, "0123", " +1.5e0yuan", Verdict::Accepted},
        {Window::Main, "0123", "abc", Verdict::BalanceTooLow},
        {Window::Main, "0123", "nan", Verdict::BalanceTooLow},
        {Window::Main, "0123", "-nan(0x1)", Verdict::BalanceTooLow},
        {Window::Main, "90000", "nan", Verdict::Accepted}, // service numbers need no balance
        {Window::Main, "0" + lit("中文"), "5", Verdict::NotAllDigits},
        // A multi-party leg: the balance first, then 9 bytes, digits, a leading zero.
        {Window::Leg, "012345678", "0.05", Verdict::BalanceTooLow},
        {Window::Leg, "", "", Verdict::BalanceTooLow}, // before the number is looked at
        {Window::Leg, "012345678", "abc", Verdict::BalanceTooLow},
        {Window::Leg, "012345678", "nan", Verdict::BalanceTooLow},
        {Window::Leg, "01234567", "0.1", Verdict::TooShort}, // 8 digits
        {Window::Leg, "0123-4567", "5", Verdict::NotAllDigits},
        {Window::Leg, "12345678a", "5", Verdict::NotAllDigits}, // digits are checked before the leading 0
        {Window::Leg, lit("０１２３４５６７８"), "5", Verdict::NotAllDigits},
        {Window::Leg, "13912345678", "5", Verdict::NeedsLeadingZero},
        {Window::Leg, "90000", "5", Verdict::TooShort}, // no service numbers here
        {Window::Leg, "012345678", "0.1", Verdict::Accepted},
        {Window::Leg, "013912345678", "0.1yuan", Verdict::Accepted},
        {Window::Leg, "01234567890123456", "5", Verdict::Accepted},
    };
    for (const auto& c : cases) {
        const Verdict v =
            c.window == Window::Main ? numberVerdict(c.number, c.balance) : legVerdict(c.number, c.balance);
        // The message names the window and both inputs, since a bare Verdict mismatch would not
        // say which row failed.
        EXPECT_EQ(v, c.verdict) << (c.window == Window::Main ? "main" : "leg") << " '" << c.number << "' / '"
                                << c.balance << "'";
    }
}

TEST(DialRules, EachWindowsTextOfAVerdict)
{
    struct Case {
        Verdict verdict;
        // Only Accepted shows the number in the main text, so every row passes 0123; the Accepted
        // leg text is empty.
        const char* main; // for the number "0123"
        const char* leg;
    } cases[] = {
        {Verdict::Empty, "请输入对方电话号码", "号码错误"},
        {Verdict::TooShort, "对方电话号码不正确", "号码错误"},
        {Verdict::NeedsLeadingZero, "手机请在号码前加0", "手机前加0"},
        {Verdict::NotAllDigits, "对方电话号码错误", "号码错误"},
        {Verdict::BalanceTooLow, "话费余额不足.请充值", "话费不足"},
        {Verdict::Accepted, "正在呼叫:0123", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdictText(c.verdict, "0123"), lit(c.main)) << c.main;
        EXPECT_EQ(legRefusalText(c.verdict), lit(c.leg)) << c.leg;
    }
}
