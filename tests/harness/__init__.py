"""The library of the Python tests: simulated UPS cards and nodes, the secure-message codec, the
agent as a test starts and observes it (a Linux process or a service under Wine's service
manager), the Wine set-up, the options that CTest passes, and the test cases that the Linux and
the Wine tests share.

Test modules reach it with tests/ on sys.path and import it as the package `harness`; a test
module never imports another test module.
"""
