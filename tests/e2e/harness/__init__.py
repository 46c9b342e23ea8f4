"""The end-to-end harness shared by every suite (see tests/e2e/README.md):

  webdriver  the WebDriver client and its waits
  program    the program under test, the run's state, a second program, a crash mid-command
  xdisplay   the key presser for the desktop's own dialogs
  network    the loopback listeners of the network-isolated suites
  page       steps in the page that several suites take
  fixtures   the files that suites start from, and readers of files
"""
