window.globeLoaded = true;
