/*
 * Sends the verification and balance requests: each builds its URL, fetches the reply's first line
 * through http::getFirstLine and passes the whole reply, failures included, to the matching
 * interpret function, which alone decides the outcome.
 */
#include "service/exchange.h"

#include "service/address.h"

namespace velkor::service {

VerifyResult verify(std::string_view base, const ServiceAccount& request, std::string_view timeText,
                    const http::Options& options)
{
    const std::string url = loginUrl(base, request.accountId, request.password, timeText);
    return interpretVerifyReply(request, http::getFirstLine(url, options));
}

VerifyResult verify(const ServiceAccount& request, const http::Options& options)
{
    // Only the base and the time text are filled in here; request and options pass unchanged to
    // the four-argument form.
    return verify(serviceBase(), request, timeTextNow(), options);
}

BalanceResult queryBalance(std::string_view base, std::string_view accountId, std::string_view password,
                           const http::Options& options)
{
    return interpretBalanceReply(http::getFirstLine(moneyUrl(base, accountId, password), options));
}

BalanceResult queryBalance(std::string_view accountId, std::string_view password, const http::Options& options)
{
    return queryBalance(serviceBase(), accountId, password, options);
}

} // namespace velkor::service
