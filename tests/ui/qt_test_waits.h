#pragma once
// Qt Test's QTRY_* waits stretched by test_time_scale(): with or without a
// timeout of their own (5 s when none is given), they wait that many times
// longer in the sanitizer builds and wherever the factor is raised. Include
// after <QTest>, in place of it.

#include <QTest>

#include "../support/test_time.h"

#ifndef QTRY_IMPL
#error "QtTest no longer defines QTRY_IMPL: stretch the QTRY_* waits another way"
#endif
#undef QTRY_IMPL
// Qt's own definition, but for the stretched timeout.
#define QTRY_IMPL(expr, timeout)                                                        \
  const int qt_test_timeoutValue = quorvel::test::scaled_ms(timeout);                   \
  const int qt_test_step = qt_test_timeoutValue < 350 ? qt_test_timeoutValue / 7 + 1 : 50; \
  { QTRY_LOOP_IMPL(expr, qt_test_timeoutValue, qt_test_step) }                          \
  QTRY_TIMEOUT_DEBUG_IMPL(expr, qt_test_timeoutValue, qt_test_step)
