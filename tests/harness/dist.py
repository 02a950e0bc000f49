"""The repository's own packaging scripts that tests call as modules."""

import importlib.machinery
import os
import types

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load(name, *folders):
    path = os.path.join(REPOSITORY, *folders, name + ".py")
    module = types.ModuleType(name)
    module.__file__ = path
    importlib.machinery.SourceFileLoader(name, path).exec_module(module)
    return module


def build_msi():
    """dist/windows/build_msi.py, which builds the Windows Installer package."""
    return _load("build_msi", "dist", "windows")
