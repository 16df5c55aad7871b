# Read by CTest after the discovered tests of this directory. Most of these tests' run is spent
# waiting out a peer's timer or a fault's length (an outage, a stalled peer, a paused reader, a
# Sentinel failover), not computing: each takes one of CTest's slots where every other test
# takes two (see PROCESSORS in ../CMakeLists.txt), so while they wait the machine still runs as
# many busy tests as it has cores. Their high cost starts them first. A name here that no longer
# exists is ignored by CTest; keep the list true.
set_tests_properties(
  "TunnelFaults.AProgramThatStopsReadingForThreeMinutesGetsEveryByteWhenItReadsAgain"
  "TunnelFaults.ANinetySecondOutageOfThePathToTheReceiverLeavesConnectionsCarryingOn"
  "TunnelFaults.AReceiverStalledForNinetySecondsCutsNoConnectionAndHoldsNoMoreThanAChunk"
  "TunnelFaults.AClientServiceStalledForNinetySecondsKeepsItsTunnelAtTheReceiver"
  "ReceiverAuditEnded.ATunnelWhoseClientStaysUnreachableEndsAsClientUnreachable"
  "HaproxyReceivers.AnIdleTunnelStaysOpenPastTheKeepAlivePing"
  "RedisSentinel.CookieLoginsKeepWorkingAcrossAFailover"
  PROPERTIES PROCESSORS 1 COST 1000)
