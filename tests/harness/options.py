"""The options that CTest gives a test module, parsed into one object, and the runner that hands
that object to the module's test classes.

A test class reads the options as `self.options` (or `cls.options` in setUpClass); the Wine tests
also get `self.wine`, the tree's Wine (harness.wine.Wine) set up for the test prefix.
"""

import argparse
import os
import sys
import unittest

NATIVE = ("--bin-dir", "--source-dir")
WINE = ("--bin-dir", "--tests-dir", "--source-dir", "--wineprefix", "--wine-loader",
        "--wineserver")


def parse(description=None, names=NATIVE):
    """The options named (all required) and the remaining arguments, which are unittest's. With
    a description the parser answers --help; without, --help is left to unittest."""
    if description is None:
        parser = argparse.ArgumentParser(add_help=False)
    else:
        parser = argparse.ArgumentParser(description=description)
    for option in names:
        parser.add_argument(option, required=True)
    options, rest = parser.parse_known_args()
    options.bin_dir = os.path.abspath(options.bin_dir)
    return options, rest


class _Program(unittest.TestProgram):
    def __init__(self, attributes, **arguments):
        self.attributes = attributes
        super().__init__(**arguments)

    def createTests(self, *arguments, **keywords):
        super().createTests(*arguments, **keywords)
        for test_class in _test_classes(self.test):
            for name, value in self.attributes.items():
                setattr(test_class, name, value)


def _test_classes(suite):
    classes = set()
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            classes |= _test_classes(test)
        else:
            classes.add(type(test))
    return classes


def run(rest, module="__main__", **attributes):
    """Runs the module's tests (as selected by unittest's arguments in rest), each test class
    given the attributes, usually options=... Returns the exit status."""
    program = _Program(attributes, module=module, argv=[sys.argv[0]] + list(rest), exit=False,
                       verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


def run_native_tests(module="__main__"):
    """Runs a system test module with the options of every system test."""
    options, rest = parse()
    return run(rest, module, options=options)


def run_wine_tests(module="__main__"):
    """Runs a Wine test module with the options of every Wine test and the tree's Wine; the first
    line of the module's docstring describes it."""
    from .wine import Wine
    description = sys.modules[module].__doc__.splitlines()[0]
    options, rest = parse(description, WINE)
    return run(rest, module, options=options, wine=Wine(options))
