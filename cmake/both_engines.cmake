# The end-to-end tests that run on both storage engines: as themselves on
# the file engine, and again as <name>_rados with their dsservers
# (TestServer, RpcTestServer) keeping their data on a Ceph cluster of the
# test process (stowage_rados_test). An end-to-end test that starts a
# dsserver joins this list; one that is only about the file engine, or
# needs a cluster throughout (*_rados_e2e_test.cc), stays out. The
# configuration fails when a name here is no end-to-end test.
set(STOWAGE_BOTH_ENGINES_TESTS
    dsc2_http_e2e_test
    dsc2_rpc_e2e_test
    dsctl_commands_dsctl_e2e_test
    dsh_digest_e2e_test
    dsh_dsh_e2e_test
    dsh_outage_e2e_test
    dsrpc_client_e2e_test
    dsrpc_digest_e2e_test
    dss_access_e2e_test
    dss_audit_e2e_test
    dss_commit_kill_e2e_test
    dss_dsserver_e2e_test
    dss_hostile_e2e_test
    dss_metrics_e2e_test
    dss_operations_e2e_test
    dss_readiness_e2e_test
    dss_rpc_e2e_test
    dss_rpc_parallel_e2e_test
    stowagetool_bounded_input_e2e_test
    stowagetool_commands_kill_e2e_test
    stowagetool_rpc_e2e_test
    stowagetool_stowage_e2e_test)
