// The fixture moved to test/support/http (compiled once, in velmar_test_http).
#pragma once
#include "test/support/http/client_fixture.hpp"
