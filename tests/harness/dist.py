"""The repository's own packaging scripts that tests call as modules."""

import importlib.util
import os

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _load(name, *folders):
    path = os.path.join(REPOSITORY, *folders, name + ".py")
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_msi():
    """dist/windows/build_msi.py, which builds the Windows Installer package."""
    return _load("build_msi", "dist", "windows")
