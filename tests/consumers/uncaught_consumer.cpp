// A program of a user's that installs the uncaught-exception report and
// throws without catching: the report goes to standard error, then the
// process aborts as any uncaught exception ends it.
#include <stdexcept>

#include <zelnor/callsnap/uncaught.h>

int main()
{
    zelnor::callsnap::print_uncaught_exceptions();
    throw std::runtime_error("from the consumer");
}
