/*
 * Turns the service log's echo off for the fixture's SetUp().
 */
#include "tests/support/usage_fixture.h"

#include "common/service_log.h"

namespace brolt::test {

void UsageDbTest::set_service_log_echo_off() { set_service_log_echo(false); }

}  // namespace brolt::test
