"""The type stubs shipped beside the module describe the module as it is."""

import ast
import pathlib

import quvelon

STUB_PLACES = ("quvelon.pyi", "quvelon-stubs/__init__.pyi")


def installed_stub(relative):
    return pathlib.Path(quvelon.__file__).parent / relative


def stub_classes(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_members(cls_node):
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members[node.name] = node
    return members


def text_signature_names(obj):
    """Parameter names of a builtin's __text_signature__, without $self/$type."""
    sig = getattr(obj, "__text_signature__", None)
    if sig is None:
        return None
    inner = sig.strip()[1:-1]
    names = []
    for part in inner.split(","):
        name = part.strip().split("=")[0].strip()
        if not name or name.startswith("$") or name in ("/", "*"):
            continue
        names.append(name.lstrip("*"))
    return names


def stub_parameter_names(fn):
    args = fn.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    if names and names[0] == "self":
        names = names[1:]
    # "from" is a keyword in Python source; stubs spell it from_.
    return ["from" if n == "from_" else n for n in names]


def public_runtime_members(cls):
    for name, value in vars(cls).items():
        if name.startswith("_") and name not in ("__enter__", "__exit__"):
            continue
        yield name, value


def test_stubs_are_installed_in_both_places_with_the_same_text():
    texts = {installed_stub(p).read_text(encoding="utf-8") for p in STUB_PLACES}
    assert len(texts) == 1


def test_every_public_name_has_a_stub_with_the_runtime_parameters():
    classes = stub_classes(installed_stub(STUB_PLACES[0]))
    assert set(quvelon.__all__) <= set(classes)
    for class_name in quvelon.__all__:
        cls = getattr(quvelon, class_name)
        members = stub_members(classes[class_name])
        for name, value in public_runtime_members(cls):
            assert name in members, f"{class_name}.{name} has no stub"
            runtime = text_signature_names(value)
            if runtime is None and isinstance(value, staticmethod):
                continue
            if runtime is None:  # properties
                continue
            assert stub_parameter_names(members[name]) == runtime, f"{class_name}.{name}"
        # Nothing in the stub that the module lacks.
        for name in members:
            if name == "__init__":
                continue
            assert hasattr(cls, name), f"stub names {class_name}.{name}, the module has none"


def test_constructor_stub_matches_the_class_text_signature():
    init = stub_members(stub_classes(installed_stub(STUB_PLACES[0]))["DB"])["__init__"]
    assert stub_parameter_names(init) == text_signature_names(quvelon.DB)


def test_help_documents_every_public_method():
    # pydoc shows a builtin's docstring after its signature: a docstring that holds the
    # signature only leaves the method undocumented in help(quvelon.DB). `close` is the
    # one public method whose docstring is its signature alone (its stub describes it).
    for name, _ in public_runtime_members(quvelon.DB):
        if name.startswith("_") or name == "close":
            continue
        doc = getattr(quvelon.DB, name).__doc__ or ""
        assert doc.split("\n--\n\n", 1)[-1].strip(), f"DB.{name} has no docstring"
