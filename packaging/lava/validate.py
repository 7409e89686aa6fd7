#!/usr/bin/python3
"""Validates the LAVA test definition, the example job and the local device
dictionary against LAVA's own schemas (Debian's lava-common package).

usage: validate.py TEST_DEFINITION JOB [DEVICE]
"""
import sys

import yaml
from lava_common.schemas import validate as validate_job
from lava_common.schemas.device import validate as validate_device
from lava_common.schemas.test.testdef import validate as validate_testdef
from voluptuous import Invalid


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    testdef_path, job_path = argv[1], argv[2]
    failed = False
    checks = [(testdef_path, validate_testdef), (job_path, lambda d: validate_job(d, strict=True))]
    if len(argv) == 4:
        checks.append((argv[3], validate_device))
    for path, check in checks:
        try:
            check(load(path))
            print(f"{path}: valid")
        except (Invalid, yaml.YAMLError) as exc:
            print(f"{path}: invalid: {exc}", file=sys.stderr)
            failed = True
    # The job runs the definition that lies beside it.
    job = load(job_path)
    paths = [d["path"] for a in job["actions"] if "test" in a for d in a["test"]["definitions"]]
    if "packaging/lava/quorvel-suspend.yaml" not in paths:
        print(f"{job_path}: does not run packaging/lava/quorvel-suspend.yaml", file=sys.stderr)
        failed = True
    # The parameters the job sets are those the definition declares.
    declared = set(load(testdef_path).get("params", {}))
    for a in job["actions"]:
        for d in a.get("test", {}).get("definitions", []):
            unknown = set(d.get("params", {})) - declared
            if unknown:
                print(f"{job_path}: sets parameters the definition lacks: {sorted(unknown)}", file=sys.stderr)
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
