#pragma once
// A vendor's error message of a given length, as long as the longest they send: a rate
// limit's wording with links, words added to the length, ending in "[end]" so that a test
// can see the whole of it shown.
#include <string>

namespace quillmere::test {

inline std::string vendorMessage(std::size_t length)
{
    std::string text = "Rate limit reached for gpt-4o-mini in organization org-7Qm2Xk9vLpR4tZ8w on requests per "
                       "min (RPM): Limit 3, Used 3, Requested 1. Please try again in 20s. Visit "
                       "https://platform.openai.com/account/rate-limits to learn more. You can increase your rate "
                       "limit by adding a payment method to your account at https://platform.openai.com/account/billing.";
    const std::string end = " [end]";
    static const char *const words[] = {" Requests", " are", " counted", " per", " minute", " and", " per", " day."};
    for (std::size_t i = 0; text.size() + end.size() < length; ++i)
        text += words[i % (sizeof words / sizeof *words)];
    text.resize(length - end.size());
    while (!text.empty() && text.back() == ' ')
        text.back() = '.';
    return text + end;
}

} // namespace quillmere::test
