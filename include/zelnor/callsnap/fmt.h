// {fmt}: stack traces and frames as format arguments.
//
//   fmt::print("{}", zelnor::callsnap::stacktrace::current());  // as to_string(trace)
//   fmt::print("{:s3}", trace);                                   // 3 source lines either side
//   fmt::print("{:full}", trace);                                 // every frame, full names, addresses
//   fmt::print("{}\n", trace[0]);                                 // one frame, as operator<< writes it
//
// The options of a trace's format are listed in format_options.h; an unknown
// one is fmt::format_error, at compile time where {fmt} checks the format
// string then. A frame takes none.
#ifndef ZELNOR_CALLSNAP_FMT_H
#define ZELNOR_CALLSNAP_FMT_H

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "zelnor/callsnap/format_options.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/stacktrace.h"

namespace fmt {

template <>
struct formatter<zelnor::callsnap::stacktrace> {
    zelnor::callsnap::detail::trace_spec spec;

    template <typename ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (char const* const error = zelnor::callsnap::detail::parse_trace_spec(it, ctx.end(), spec))
            throw fmt::format_error(error);
        return it;
    }

    template <typename FormatContext>
    auto format(zelnor::callsnap::stacktrace const& trace, FormatContext& ctx) const -> decltype(ctx.out())
    {
        std::string const text = to_string(trace, zelnor::callsnap::detail::format_of(spec));
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

template <>
struct formatter<zelnor::callsnap::frame> {
    template <typename ParseContext>
    constexpr auto parse(ParseContext& ctx) -> decltype(ctx.begin())
    {
        auto it = ctx.begin();
        if (char const* const error = zelnor::callsnap::detail::parse_frame_spec(it, ctx.end()))
            throw fmt::format_error(error);
        return it;
    }

    template <typename FormatContext>
    auto format(zelnor::callsnap::frame const& f, FormatContext& ctx) const -> decltype(ctx.out())
    {
        std::string text = to_string(f);
        if (text.empty())
            text = zelnor::callsnap::detail::address_text(f);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};

} // namespace fmt

#endif
