#pragma once
// The qpdf headers the reader uses, in one place.

#define POINTERHOLDER_TRANSITION 4  // qpdf 11: std::shared_ptr interfaces, no transition warning

#if defined(__clang__)
// qpdf 11's JSON.hh does not compile with clang in C++20 and later: it destroys a vector of the
// class still being defined in an inline virtual destructor, which clang instantiates at once.
// The reader never touches JSON, so the class is only declared (the fuzz build uses clang).
#include <qpdf/DLL.h>
#include <qpdf/Types.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#define JSON_HH
class JSON;
#endif

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
