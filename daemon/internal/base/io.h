#pragma once

#include "base/error.h"

// Sentinels of reading and writing streams (the end of input, a deadline
// passed), shared by every connection and pipe wrapper.
namespace tv::base {

// ErrEOF is the end of a stream where more input was asked for.
inline const Error ErrEOF = Error::New("EOF");
// ErrIOTimeout is an operation that did not finish before its deadline.
inline const Error ErrIOTimeout = Error::New("i/o timeout");

}  // namespace tv::base
