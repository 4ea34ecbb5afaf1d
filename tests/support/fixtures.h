// Test fixtures that start real peers on loopback ports, and the helpers they
// share. Include this one header; link pexamo_test_support.
//
// Every server fixture starts its peer in its constructor (throwing
// PeerStartError, with the peer's log, when it does not come up) and stops it
// with its whole process group in its destructor. For one server per test
// binary use the shared() instances, e.g. in a suite's SetUpTestSuite():
//
//   static void SetUpTestSuite() { nginx_ = pexamo::test::NginxServer::shared(); }
#pragma once

#include "tests/support/httpbin_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"
#include "tests/support/python_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/wait.h"
#include "tests/support/websocket_server.h"
