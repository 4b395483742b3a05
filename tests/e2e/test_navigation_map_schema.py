"""The golden navigation map of the unit tests against the map's output
schema (draft 2020-12), and the schema's own edges."""

import copy
import json
import re
from pathlib import Path

import pytest

from conftest import needed_module

jsonschema = needed_module("jsonschema", "python3-jsonschema")

DATA = Path(__file__).resolve().parents[1] / "unit" / "facts" / "data"
SCHEMA = json.loads((DATA / "navigation_map.schema.json").read_text())
GOLDEN = json.loads((DATA / "navigation_map.golden.json").read_text().replace("<state home>", "/Users/u/.korvel"))

DATE_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")
FORMATS = jsonschema.FormatChecker()


@FORMATS.checks("date-time")
def _date_time(text):
    return not isinstance(text, str) or bool(DATE_TIME.match(text))


def errors(document):
    validator = jsonschema.Draft202012Validator(SCHEMA, format_checker=FORMATS)
    return list(validator.iter_errors(document))


def test_schema_is_the_declared_document():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    compact = json.dumps(SCHEMA, sort_keys=True, separators=(",", ":"))
    assert len(compact) == 8401
    assert list(SCHEMA) == sorted(SCHEMA)


def test_golden_map_validates():
    assert errors(GOLDEN) == []
    assert len(GOLDEN["joined_channels"]) == 3


def mutated(change):
    doc = copy.deepcopy(GOLDEN)
    change(doc)
    return doc


def channel(doc, i=1):
    return doc["joined_channels"][i]


def session(doc, i=1, j=3):
    return channel(doc, i)["sessions"][j]


INVALID = {
    "schema_version": lambda d: d.update(schema_version="1.1"),
    "ordering": lambda d: d["ordering"].update(sessions="newest"),
    "root member": lambda d: d.update(extra=1),
    "channel member": lambda d: channel(d).update(extra=1),
    "environment member": lambda d: session(d)["environment"].update(extra=1),
    "empty channel name": lambda d: channel(d).update(name=""),
    "empty session id": lambda d: d["current_session"].update(session_id=""),
    "negative delta": lambda d: channel(d)["new_since_join"].update(size_bytes_delta=-1),
    "negative total": lambda d: channel(d)["totals"].update(session_count=-1),
    "session without path": lambda d: session(d).pop("path"),
    "session without left_at": lambda d: session(d).pop("left_at"),
    "null totals": lambda d: channel(d).update(totals=None),
    "null health": lambda d: channel(d).update(health=None),
    "null evidence root": lambda d: channel(d).update(evidence_root=None),
    "time that is not a time": lambda d: channel(d).update(joined_at="yesterday"),
}

VALID = {
    "empty environment": lambda d: session(d).update(environment={}),
    "session without optional members": lambda d: [session(d).pop(k) for k in ("source_session_id", "source_title", "environment")],
    "no started_at": lambda d: d["current_session"].pop("started_at"),
    "empty session id in a row": lambda d: session(d).update(id=""),
    "any state": lambda d: channel(d).update(state="deleting"),
    "no channels": lambda d: d.update(joined_channels=[]),
    "no sessions": lambda d: channel(d).update(sessions=[]),
}


@pytest.mark.parametrize("name", sorted(INVALID))
def test_invalid_maps(name):
    assert errors(mutated(INVALID[name])), name


@pytest.mark.parametrize("name", sorted(VALID))
def test_valid_maps(name):
    assert errors(mutated(VALID[name])) == [], name
