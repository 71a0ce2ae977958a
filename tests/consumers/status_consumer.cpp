// A program of a user's that asks whether the throw capture sees its throws,
// and prints the answer. Exits 0 when it does, 3 when it does not.
#include <cstdio>

#include <zelnor/callsnap/onthrow_status.h>

int main()
{
    zelnor::callsnap::throw_capture_check const check = zelnor::callsnap::check_throw_capture();
    std::printf("%s\n", check.reason);
    return check.status == zelnor::callsnap::throw_capture_status::working ? 0 : 3;
}
