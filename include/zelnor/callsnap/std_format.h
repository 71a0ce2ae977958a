// std::format: stack traces and frames as format arguments, with the options
// of fmt.h (listed in format_options.h), where the standard library has
// <format>; an unknown option is std::format_error, at compile time for a
// constant format string.
//
//   std::cout << std::format("{:s3}", zelnor::callsnap::stacktrace::current());
#ifndef ZELNOR_CALLSNAP_STD_FORMAT_H
#define ZELNOR_CALLSNAP_STD_FORMAT_H

#if defined(__has_include)
#  if __has_include(<format>)
#    include <format>
#  endif
#endif

#if defined(__cpp_lib_format)
#include <algorithm>
#include <string>

#include "zelnor/callsnap/format_options.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/stacktrace.h"

template <>
struct std::formatter<zelnor::callsnap::stacktrace, char> {
    zelnor::callsnap::detail::trace_spec spec;

    constexpr std::format_parse_context::iterator parse(std::format_parse_context& ctx)
    {
        auto it = ctx.begin();
        if (char const* const error = zelnor::callsnap::detail::parse_trace_spec(it, ctx.end(), spec))
            throw std::format_error(error);
        return it;
    }

    template <typename FormatContext>
    auto format(zelnor::callsnap::stacktrace const& trace, FormatContext& ctx) const
    {
        std::string const text = to_string(trace, zelnor::callsnap::detail::format_of(spec));
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct std::formatter<zelnor::callsnap::frame, char> {
    constexpr std::format_parse_context::iterator parse(std::format_parse_context& ctx)
    {
        auto it = ctx.begin();
        if (char const* const error = zelnor::callsnap::detail::parse_frame_spec(it, ctx.end()))
            throw std::format_error(error);
        return it;
    }

    template <typename FormatContext>
    auto format(zelnor::callsnap::frame const& f, FormatContext& ctx) const
    {
        std::string text = to_string(f);
        if (text.empty())
            text = zelnor::callsnap::detail::address_text(f);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
#endif

#endif
