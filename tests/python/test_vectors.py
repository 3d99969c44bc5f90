import pytest

import quvelon


def test_put_get_round_trip_replace_and_empty():
    db = quvelon.DB()
    assert db.get_vector("a", "emb") is None
    assert db.put_vector("a", "emb", [1.0, 2.5, -3]) is None
    assert db.get_vector("a", "emb") == [1.0, 2.5, -3.0]
    db.put_vector("a", "emb", (0.1,))
    # Stored as f32: read back as the f32 value widened exactly.
    assert db.get_vector("a", "emb") == [0.10000000149011612]
    db.put_vector("b", "emb", [])
    assert db.get_vector("b", "emb") == []
    assert db.get_vector("c", "emb") is None
    assert db.get_vector("a", "other") is None
    db.put_vector("c", "emb", range(3))
    assert db.get_vector("c", "emb") == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "data, message",
    [
        ("abc", "argument 'data': Can't extract `str` to `Vec`"),
        (5, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        ([1.0, "x"], "argument 'data': must be real number, not str"),
    ],
)
def test_put_vector_refuses_bad_data(data, message):
    db = quvelon.DB()
    with pytest.raises(TypeError) as info:
        db.put_vector("a", "emb", data)
    assert str(info.value) == message
    assert db.get_vector("a", "emb") is None


def test_text_arguments_and_closed_db():
    db = quvelon.DB()
    with pytest.raises(TypeError, match="argument 'key'"):
        db.put_vector(1, "emb", [1.0])
    with pytest.raises(TypeError, match="argument 'field'"):
        db.get_vector("a", None)
    db.close()
    # An argument error is reported before the closed database.
    with pytest.raises(TypeError, match="argument 'data'"):
        db.put_vector("a", "emb", "x")
    for call in (lambda: db.put_vector("a", "emb", [1.0]), lambda: db.get_vector("a", "emb"),
                 lambda: db.set_hnsw_ef_search(10)):
        with pytest.raises(OSError, match="DB is closed"):
            call()


def test_set_hnsw_ef_search():
    db = quvelon.DB()
    assert db.set_hnsw_ef_search(64) is None
    assert db.set_hnsw_ef_search(0) is None
    assert db.set_hnsw_ef_search() is None
    assert db.set_hnsw_ef_search(None) is None
    with pytest.raises(TypeError, match="argument 'ef'"):
        db.set_hnsw_ef_search("10")
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(-1)
    with pytest.raises(OverflowError):
        db.set_hnsw_ef_search(1 << 64)
