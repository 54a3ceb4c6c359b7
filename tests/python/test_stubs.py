"""The installed type stubs of velmora.velmora against the module, where
stubtest cannot look.

The methods and constructors written against the CPython API (and the
exceptions, whose __init__ takes *args, **kwargs) carry no signature the
interpreter can read, so stubtest passes over their parameters. Here each
is called as its stub says it may be called: every parameter is taken under
the stub's name, the stub's positional parameters are exactly those the
method takes by position, and the stub's required parameters are exactly
the required ones. The objects are a closed master and a slave no master
set up, so no call gets past its argument checks to the network.

The functions of the nanobind submodules are no Python functions for
stubtest either; their stubs are compared with the signatures nanobind
keeps for them: the same parameters, of the same kinds, with the same
defaults."""
import ast
import inspect
import re
from pathlib import Path

import pytest

from velmora import velmora as vm

STUB = Path(vm.__file__).parent / "velmora" / "__init__.pyi"

# The objects whose methods are called: each fails its first check after
# the arguments (closed, or not attached to a master).
INSTANCES = {
    "CdefMaster": lambda: vm.Master(),
    "CdefSlave": lambda: vm.CdefSlave(1),
}

# A TypeError about the arguments themselves (count, names), as opposed to
# their values or the state of the object.
BINDING_ERROR = re.compile(r"takes (exactly|at least|at most|no) |unexpected keyword argument|multiple values for|"
                           r"missing \d+ required")


def _sample(annotation):
    """A value of the annotated type that the method converts without complaint."""
    if annotation is None:  # self, cls
        return None
    text = ast.unparse(annotation)
    if text.endswith("| None"):
        return None
    if text.startswith("Literal["):
        return ast.literal_eval(annotation.slice.elts[0] if isinstance(annotation.slice, ast.Tuple)
                                else annotation.slice)
    if text.startswith("_WatchdogType"):
        return "pdi"
    if text.startswith("Callable["):
        return lambda *args: None
    if text.startswith("list["):
        return []
    samples = {"bytes": b"\0\0", "str": "x", "bool": False, "float": 1.0, "int": 0}
    if text in samples:
        return samples[text]
    raise AssertionError(f"no sample value for {text}")


def _decorated(function, name):
    return any(ast.unparse(d).split(".")[-1] == name for d in function.decorator_list)


def _signature_is_readable(runtime):
    try:
        parameters = inspect.signature(runtime).parameters.values()
    except (TypeError, ValueError):
        return False
    return not any(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters)


def _unreadable_functions():
    """(owner, name, stub function) of every function of the stub whose
    runtime signature cannot be read: constructors of classes, methods of
    the classes in INSTANCES, module functions."""
    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not _decorated(node, "contextmanager"):
            if not _signature_is_readable(getattr(vm, node.name)):
                yield "module", node.name, node
        if not isinstance(node, ast.ClassDef) or not hasattr(vm, node.name):
            continue
        for member in node.body:
            if not isinstance(member, ast.FunctionDef) or _decorated(member, "property") or _decorated(member, "setter"):
                continue
            if member.name in ("__init__", "__new__"):
                if not _signature_is_readable(getattr(vm, node.name)):
                    yield node.name, member.name, member
            elif node.name in INSTANCES and not member.name.startswith("__"):
                if not _signature_is_readable(getattr(getattr(vm, node.name), member.name)):
                    yield node.name, member.name, member


FUNCTIONS = list(_unreadable_functions())


def _callable(owner, name):
    if owner == "module":
        return getattr(vm, name)
    if name in ("__init__", "__new__"):
        return getattr(vm, owner)
    return getattr(INSTANCES[owner](), name)


def _parameters(function):
    """(positional-only, positional-or-keyword, keyword-only): lists of
    (name, sample value, required), without self or cls."""
    args = function.args
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    described = [(a.arg, _sample(a.annotation), i < first_default) for i, a in enumerate(positional)]
    if function.name in ("__new__", "__init__") or (described and described[0][0] in ("self", "cls")):
        described, first = described[1:], 1
    else:
        first = 0
    posonly = described[:max(len(args.posonlyargs) - first, 0)]
    ordinary = described[len(posonly):]
    kwonly = [(a.arg, _sample(a.annotation), d is None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return posonly, ordinary, kwonly


def _binds(function, args, kwargs):
    """Whether the call gets past the argument checks (whatever happens next)."""
    try:
        function(*args, **kwargs)
    except TypeError as error:
        if BINDING_ERROR.search(str(error)):
            return False
    except Exception:  # noqa: BLE001  closed, not attached: past the arguments
        pass
    return True


@pytest.mark.parametrize("owner, name, stub", FUNCTIONS, ids=[f"{o}.{n}" for o, n, _ in FUNCTIONS])
def test_stub_parameters_are_the_ones_the_module_takes(owner, name, stub):
    posonly, ordinary, kwonly = _parameters(stub)
    function = _callable(owner, name)
    by_position = [value for _, value, _ in posonly + ordinary]
    by_name = {n: value for n, value, _ in kwonly}

    # Every parameter under the stub's name; the positional ones by position.
    assert _binds(function, [v for _, v, _ in posonly], {n: v for n, v, _ in ordinary + kwonly})
    assert _binds(function, by_position, by_name)
    # One positional argument more than the stub's is refused: the first
    # keyword-only one, or any.
    if kwonly:
        first, value, _ = kwonly[0]
        assert not _binds(function, by_position + [value], {n: v for n, v in by_name.items() if n != first})
    else:
        assert not _binds(function, by_position + [0], by_name)
    # The required parameters alone are enough, and each of them is needed.
    required = [(n, v) for n, v, r in ordinary + kwonly if r]
    required_posonly = [v for _, v, r in posonly if r]
    assert _binds(function, required_posonly, dict(required))
    for missing, _ in required:
        assert not _binds(function, required_posonly, {n: v for n, v in required if n != missing}), missing
    if required_posonly:
        assert not _binds(function, required_posonly[:-1], dict(required))


def test_every_hand_written_method_of_the_stub_is_called():
    # A stub whose methods all had readable signatures would leave the test
    # above with nothing to check.
    names = {f"{owner}.{name}" for owner, name, _ in FUNCTIONS}
    assert {"CdefMaster.config_init", "CdefSlave.sdo_read", "CdefSlave.__new__", "SdoError.__init__",
            "module.al_status_code_to_string"} <= names


# ---- the nanobind submodules ----

NATIVE = ("_cycle", "_dc", "_sim", "_supervision")


def _native_functions():
    """(path, runtime function, stub function) of every function and
    method in the stubs of the nanobind submodules (properties aside)."""
    for name in NATIVE:
        module = getattr(vm, name)
        for node in ast.parse((STUB.parent / f"{name}.pyi").read_text()).body:
            if isinstance(node, ast.FunctionDef):
                yield f"{name}.{node.name}", getattr(module, node.name), node
            elif isinstance(node, ast.ClassDef) and not _decorated(node, "type_check_only"):
                cls = getattr(module, node.name)
                for member in node.body:
                    if (isinstance(member, ast.FunctionDef) and not _decorated(member, "property")
                            and not _decorated(member, "setter")):
                        yield f"{name}.{node.name}.{member.name}", cls.__dict__.get(member.name), member


NATIVE_FUNCTIONS = list(_native_functions())


def _shape(function, defaults=None):
    """Positional-only count, the other positional names, the keyword-only
    names, and the default of each parameter that has one (Ellipsis where
    the stub does not say which): the parts of a signature the stub must
    get right. `defaults` resolves nanobind's placeholders \\0, \\1, ..."""
    args = function.args

    def value(node):
        if isinstance(node, ast.Name) and node.id.startswith("_default_"):
            return defaults[int(node.id.removeprefix("_default_"))]
        try:
            return ast.literal_eval(node)
        except ValueError:
            return ...

    positional = args.posonlyargs + args.args
    with_defaults = positional[len(positional) - len(args.defaults):]
    default_of = {a.arg: value(d) for a, d in zip(with_defaults, args.defaults)}
    default_of.update({a.arg: value(d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None})
    # Positional-only parameters are known by their place, not their names.
    default_of = {(i if a in args.posonlyargs else a.arg): default_of[a.arg]
                  for i, a in enumerate(positional + args.kwonlyargs) if a.arg in default_of}
    return (len(args.posonlyargs), [a.arg for a in args.args], [a.arg for a in args.kwonlyargs], default_of)


@pytest.mark.parametrize("path, runtime, stub", NATIVE_FUNCTIONS, ids=[p for p, _, _ in NATIVE_FUNCTIONS])
def test_native_stub_signatures_are_nanobinds(path, runtime, stub):
    assert runtime is not None, f"{path} is not in the module"
    if hasattr(runtime, "__nb_signature__"):
        (text, _doc, defaults), = runtime.__nb_signature__  # one overload each
        text = re.sub(r"\\(\d+)", r"_default_\1", text)
    else:  # a plain C function of the module: its text signature
        text, defaults = f"def {runtime.__name__}{inspect.signature(runtime)}", None
    declared = ast.parse(text + ": ...").body[0]
    expected, actual = _shape(declared, defaults), _shape(stub)
    assert actual[:3] == expected[:3]
    assert actual[3].keys() == expected[3].keys()
    for name, value in actual[3].items():
        if value is not ...:
            assert value == expected[3][name], name
