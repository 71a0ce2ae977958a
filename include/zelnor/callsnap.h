// The public interface of callsnap in one header. Link the libraries whose
// parts you use: the walking backend (or the null backend) for captures, the
// throw capture for traces of exceptions, the origin library for their first
// throw across threads, the symbolising library for names, files and lines.
#ifndef ZELNOR_CALLSNAP_H
#define ZELNOR_CALLSNAP_H

#include "zelnor/callsnap/describe.h"
#include "zelnor/callsnap/frame.h"
#include "zelnor/callsnap/frames.h"
#include "zelnor/callsnap/onthrow.h"
#include "zelnor/callsnap/origin.h"
#include "zelnor/callsnap/stacktrace.h"
#include "zelnor/callsnap/trace.h"
#include "zelnor/callsnap/uncaught.h"

#if !defined(_WIN32)
#  include "zelnor/callsnap/onthrow_status.h"
#endif

#endif
