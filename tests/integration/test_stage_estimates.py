"""The Usual column of list-stages: the median of the latest successful runs in the
stage histories of the activities kept side by side, shown only when there is one."""

from cli_helpers import run_vorl


def history(directory, entries):
    state = directory / "state"
    state.mkdir(parents=True)
    text = "status:\n"
    for stage, ran, succeeded, duration in entries:
        text += f"  {stage}:\n    ran: {ran}\n    succeeded: {succeeded}\n    duration: {duration}\n"
    (state / "stage_hist.yaml").write_text(text + "summary: {}\n")


def test_usual_column_from_the_histories_beside_the_activity(tmp_path):
    listing = run_vorl(tmp_path, "-a", "x", "-b", "base/x", "ls")
    assert listing.returncode == 0, listing.stderr
    assert "Usual" not in listing.stdout

    history(tmp_path / "base" / "a", [("deploy-product", "true", "true", "'0:10:00'"),
                                      ("prepare-images", "true", "false", "'5:00:00'")])
    history(tmp_path / "base" / "b", [("deploy-product", "true", "true", "'0:20:00'"),
                                      ("prepare-images", "false", "Paused", "'6:00:00'")])
    history(tmp_path / "base" / "c", [("deploy-product", "true", "true", "'1:00:00'")])
    listing = run_vorl(tmp_path, "-a", "x", "-b", "base/x", "ls")
    assert listing.returncode == 0, listing.stderr
    lines = listing.stdout.splitlines()
    assert lines[1].split("|")[-2].strip() == "Usual", listing.stdout
    rows = {line.split("|")[1].strip(): line.split("|")[-2].strip()
            for line in lines[3:] if line.startswith("| ")}
    # The median of three runs; failed and paused runs give none.
    assert rows["deploy-product"] == "0:20:00"
    assert rows["prepare-images"] == "N/A"
    assert rows["process-media"] == "N/A"
