// Catch2 (version 2, catch2/catch.hpp): the stack where an unexpected
// exception was thrown, printed under Catch2's own "FAILED: due to
// unexpected exception with message: ...". Included in the file that
// defines CATCH_CONFIG_MAIN or CATCH_CONFIG_RUNNER, it registers itself:
//
//   #define CATCH_CONFIG_MAIN
//   #include <catch2/catch.hpp>
//   #include <zelnor/callsnap/catch2.h>
//
// Anywhere else (a program that links Catch2's own main), one line in one
// other file registers it, with catch2.h included before catch.hpp there
// (it brings the listener interfaces, CATCH_CONFIG_EXTERNAL_INTERFACES):
//
//   #include <zelnor/callsnap/catch2.h>
//   ZELNOR_CALLSNAP_CATCH2_PRINT_EXCEPTION_TRACES()
//
// Link the throw capture and the symbolising library; with the origin
// library too, an exception from another thread (std::async, a
// std::future) also prints where it was first thrown there.
#ifndef ZELNOR_CALLSNAP_CATCH2_H
#define ZELNOR_CALLSNAP_CATCH2_H

#include <atomic>
#include <exception>
#include <ostream>
#include <string>

// Catch2 declares its listener interfaces only where this is defined before
// catch.hpp (it is, in its main file).
#if defined(TWOBLUECUBES_SINGLE_INCLUDE_CATCH_HPP_INCLUDED) && !defined(CATCH_CONFIG_EXTERNAL_INTERFACES) && \
    !defined(CATCH_CONFIG_ENABLE_BENCHMARKING)
#  error "include zelnor/callsnap/catch2.h before catch2/catch.hpp, or define CATCH_CONFIG_EXTERNAL_INTERFACES before it"
#endif
#if !defined(CATCH_CONFIG_EXTERNAL_INTERFACES)
#  define CATCH_CONFIG_EXTERNAL_INTERFACES
#endif
#include <catch2/catch.hpp>

#include "zelnor/callsnap/exception_stacks.h"
#include "zelnor/callsnap/format.h"

namespace zelnor {
namespace callsnap {
namespace catch2 {

// The listener that reports; registered more than once, the first one made
// does it.
inline std::atomic<void const*>& reporting_listener() noexcept
{
    static std::atomic<void const*> listener{nullptr};
    return listener;
}

// Catch2 reports an unexpected exception from inside its catch clause, so in
// assertionEnded it is still the exception being handled. But listeners hear
// each event before the reporter, so the stacks are kept until the next
// event, which comes after the reporter has written the failure.
class exception_trace_listener : public Catch::TestEventListenerBase {
public:
    explicit exception_trace_listener(Catch::ReporterConfig const& config) : TestEventListenerBase(config)
    {
        void const* none = nullptr;
        reporting_listener().compare_exchange_strong(none, this);
    }
    ~exception_trace_listener() override
    {
        void const* self = this;
        reporting_listener().compare_exchange_strong(self, nullptr);
    }
    exception_trace_listener(exception_trace_listener const&) = delete;
    exception_trace_listener& operator=(exception_trace_listener const&) = delete;

    bool assertionEnded(Catch::AssertionStats const& stats) override
    {
        if (stats.assertionResult.getResultType() == Catch::ResultWas::ThrewException && std::current_exception() &&
            reporting_listener().load() == this) {
            try {
                pending_ += detail::stacks_of_current_exception(format());
            } catch (...) {
            }
        }
        return false;
    }

    void assertionStarting(Catch::AssertionInfo const& info) override
    {
        write_pending();
        TestEventListenerBase::assertionStarting(info);
    }
    void sectionStarting(Catch::SectionInfo const& info) override
    {
        write_pending();
        TestEventListenerBase::sectionStarting(info);
    }
    void sectionEnded(Catch::SectionStats const& stats) override
    {
        write_pending();
        TestEventListenerBase::sectionEnded(stats);
    }
    void testCaseEnded(Catch::TestCaseStats const& stats) override
    {
        write_pending();
        TestEventListenerBase::testCaseEnded(stats);
    }

private:
    // Colour only when Catch2 is told to use it: its stream is not one that
    // the front end recognises as a terminal.
    trace_format format() const
    {
        trace_format f;
        f.colour = m_config->useColour() == Catch::UseColour::Yes ? colour_choice::always : colour_choice::never;
        return f;
    }

    // Beside the failure, in the reporter's stream, for the reporters that
    // write text; a reporter that writes XML or another format gets nothing
    // mixed into it, the stacks go to standard error instead.
    std::ostream& destination() const
    {
        auto const* const config = dynamic_cast<Catch::Config const*>(m_config.get());
        std::string const reporter = config != nullptr ? config->getReporterName() : std::string("console");
        if (reporter == "console" || reporter == "compact")
            return stream;
        return Catch::cerr();
    }

    void write_pending()
    {
        if (pending_.empty())
            return;
        try {
            destination() << pending_ << std::flush;
        } catch (...) {
        }
        pending_.clear();
    }

    std::string pending_;
};

} // namespace catch2
} // namespace callsnap
} // namespace zelnor

// Registers the listener; in one file of the test program.
#define ZELNOR_CALLSNAP_CATCH2_PRINT_EXCEPTION_TRACES()                                                              \
    namespace {                                                                                                     \
    using zelnor_callsnap_exception_trace_listener = ::zelnor::callsnap::catch2::exception_trace_listener;          \
    }                                                                                                               \
    CATCH_REGISTER_LISTENER(zelnor_callsnap_exception_trace_listener)

#if defined(CATCH_CONFIG_MAIN) || defined(CATCH_CONFIG_RUNNER)
ZELNOR_CALLSNAP_CATCH2_PRINT_EXCEPTION_TRACES()
#endif

#endif
