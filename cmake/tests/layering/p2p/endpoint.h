// An endpoint header for the fixture.
