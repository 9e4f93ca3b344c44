"""torvel_platform: core of an engineering-design platform for physical products."""
