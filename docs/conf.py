"""Sphinx configuration of velmora's documentation.

Built by tools/test.sh (warnings are errors) against the installed package:

    .venv/bin/python -m sphinx -W --keep-going -b html docs build/docs
"""
import velmora

project = "velmora"
release = version = velmora.__version__
copyright = "the velmora developers"

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": True}
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_use_ivar = True  # "Attributes:" as fields, beside the properties autodoc finds

html_theme = "alabaster"
html_title = f"velmora {release}"
html_theme_options = {"description": "An EtherCAT master for Python", "fixed_sidebar": True}
