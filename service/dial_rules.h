// The service's rules for a number about to be dialled, side by side for the
// two windows that dial: the main window and each leg of the multi-party
// window. Numbers and balances are GBK texts; lengths count bytes.
#pragma once

#include <string>
#include <string_view>

namespace velkor::service {

enum class Verdict {
    Empty,
    TooShort,
    NeedsLeadingZero,
    NotAllDigits,
    BalanceTooLow,
    Accepted,
};

// The leading decimal number of a text as strtod reads it, in the "C" locale
// whatever locale the process runs in; 0 without one.
double leadingNumber(std::string_view text);

// The two service numbers: no leading zero needed, no balance needed, no dial tone.
bool isServiceNumber(std::string_view number);

// The main window: at least 4 bytes, a leading 0 (the service numbers aside),
// all digits, then a balance of at least 0.12 (the service numbers aside).
Verdict numberVerdict(std::string_view number, std::string_view balanceText);
// The main window's status line for a verdict; "正在呼叫:" + number when accepted.
std::string verdictText(Verdict verdict, std::string_view number);

// A multi-party leg: the balance first (at least 0.1; no number at all is too
// low), then at least 9 bytes, all digits, a leading 0. No service numbers.
Verdict legVerdict(std::string_view number, std::string_view balanceText);
// The leg's status text for a refusal; empty when accepted.
std::string legRefusalText(Verdict verdict);

} // namespace velkor::service
