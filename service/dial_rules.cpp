/*
 * Decides whether a typed number may be dialled, for the main call and for an added leg, and gives
 * the GBK text for each verdict. Both checks read the balance text through leadingNumber against
 * their own minimum.
 */
#include "service/dial_rules.h"

#include "platform/gbk.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace velkor::service {

namespace {

constexpr double kMainMinimumBalance = 0.12;
constexpr double kLegMinimumBalance = 0.1;

bool allDigits(std::string_view number)
{
    for (char c : number)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

double leadingNumber(std::string_view text)
{
    // A C numeric locale made once, so '.' is the decimal point whatever the process locale;
    // strtod_l reads the leading number: "12.34" gives 12.34, "abc" gives 0.
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    const std::string s(text); // NUL-terminated
    return strtod_l(s.c_str(), nullptr, c);
}

bool isServiceNumber(std::string_view number) { return number == "90000" || number == "90006"; }

// Checks run in this order and the first failure wins: "12a" is TooShort before its letter is
// seen, "13800138000" needs a leading zero, and "90000" skips both the zero and the balance
// checks.
Verdict numberVerdict(std::string_view number, std::string_view balanceText)
{
    if (number.empty())
        return Verdict::Empty;
    if (number.size() < 4)
        return Verdict::TooShort;
    const bool service = isServiceNumber(number);
    if (number[0] != '0' && !service)
        return Verdict::NeedsLeadingZero;
    if (!allDigits(number))
        return Verdict::NotAllDigits;
    // The balance comes from the web server: one that reads as no number at
    // all ("nan") is too low, not enough.
    if (!service && !(leadingNumber(balanceText) >= kMainMinimumBalance))
        return Verdict::BalanceTooLow;
    return Verdict::Accepted;
}

std::string verdictText(Verdict verdict, std::string_view number)
{
    switch (verdict) {
    case Verdict::Empty: return gbk::lit("请输入对方电话号码");
    case Verdict::TooShort: return gbk::lit("对方电话号码不正确");
    case Verdict::NeedsLeadingZero: return gbk::lit("手机请在号码前加0");
    case Verdict::NotAllDigits: return gbk::lit("对方电话号码错误");
    case Verdict::BalanceTooLow: return gbk::lit("话费余额不足.请充值");
    case Verdict::Accepted: return gbk::lit("正在呼叫:") + std::string(number);
    }
    return {};
}

// Balance first, then length, digits and the zero, so an empty number gives TooShort, not Empty; a
// balance of 0.11 passes here but fails the main call's 0.12.
Verdict legVerdict(std::string_view number, std::string_view balanceText)
{
    // A balance that reads as no number at all (NaN) is too low as well.
    if (!(leadingNumber(balanceText) >= kLegMinimumBalance))
        return Verdict::BalanceTooLow;
    if (number.size() < 9)
        return Verdict::TooShort;
    if (!allDigits(number))
        return Verdict::NotAllDigits;
    if (number[0] != '0')
        return Verdict::NeedsLeadingZero;
    return Verdict::Accepted;
}

std::string legRefusalText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::BalanceTooLow: return gbk::lit("话费不足");
    case Verdict::Empty:
    case Verdict::TooShort:
    case Verdict::NotAllDigits: return gbk::lit("号码错误");
    case Verdict::NeedsLeadingZero: return gbk::lit("手机前加0");
    case Verdict::Accepted: break;
    }
    return {};
}

} // namespace velkor::service
